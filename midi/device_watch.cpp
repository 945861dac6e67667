#include "midi/device_watch.h"

#include <array>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/state.h"
#include "core/trace.h"
#include "midi/discovery.h"
#include "midi/port_watch.h"
#include "midi/ports.h"
#include "settings/msc_over_ethernet.h"

namespace surfmix::midi {
namespace {

// Main thread only.
struct Watch {
    bool armed = false;
    MidiInCallback input = nullptr;
    std::array<WatchedPort, kPortRoles> ports{};
    // Reopens that failed since the loss: traced the first time only; the first is tried again
    // at the next pass (a device may be listed a moment before it takes connections), the
    // later ones once a second.
    std::array<int, kPortRoles> reopen_failures{};
    std::uint32_t last_look = 0;
    bool look_next_pass = false;  // the send lock was busy, or the list changed while acting
    bool look_later = false;      // a device is listed but would not open: try again in a while
    // Ports whose device is not known yet (a start without an operator): found by the finders'
    // rules when listed.
    std::array<bool, kPortRoles> to_find{};
    std::array<bool, kPortRoles> ever_open{};  // opened once: a later opening is its return
    // The surface lost its motor positions (a port of it lost, reopened or held by the layer):
    // they are sent once both its ports are back and connected, whichever came first.
    bool surface_restore_due = false;
};
Watch g_watch;

int Slot(PortRole role) {
    return static_cast<int>(role);
}

int& IndexOf(PortRole role) {
    switch (role) {
        case PortRole::kSurfaceIn:
            return SurfaceInIndex;
        case PortRole::kSurfaceOut:
            return SurfaceOutIndex;
        case PortRole::kConsoleIn:
            return ConsoleInIndex;
        case PortRole::kConsoleOut:
            break;
    }
    return ConsoleOutIndex;
}

std::vector<std::string> Names(MidiDriver& d, bool inputs) {
    std::vector<std::string> names;
    const unsigned n = inputs ? d.InCount() : d.OutCount();
    for (unsigned i = 0; i < n; ++i) {
        const int index = static_cast<int>(i);
        names.push_back(inputs ? d.InName(index) : d.OutName(index));
    }
    return names;
}

void Say(PortRole role, const char* what, const std::string& device) {
    Trace(std::string("MIDI: ") + RoleName(role) + " " + what + " (" + device + ")");
}

void Lose(PortRole role) {
    WatchedPort& p = g_watch.ports[Slot(role)];
    ClosePort(role);
    // Sends to a lost output now fail at once instead of reaching a dead handle; the input
    // callback no longer knows the old handle.
    PortHandle(role).store(0);
    p.open = false;
    p.held = false;
    g_watch.reopen_failures[Slot(role)] = 0;
    Say(role, "lost", p.device);
}

// Opens the port again on the device at `index`, listed as `listed`; true when it is open.
bool Reopen(PortRole role, int index, const std::string& listed) {
    MidiDriver& d = Driver();
    // The list may have moved since it was read: open only what is still at that index.
    if ((IsInput(role) ? d.InName(index) : d.OutName(index)) != listed) {
        g_watch.look_next_pass = true;
        return false;
    }
    d.SetNextPortRole(RoleName(role));
    MidiHandle h = 0;
    bool ok = false;
    if (IsInput(role)) {
        ok = (role == PortRole::kConsoleIn ? OpenConsoleIn(&h, index, g_watch.input)
                                           : d.InOpen(&h, index, g_watch.input, 0)) == kNoError;
        if (ok) {
            // Stored before the start, so the callback knows the port from its first message.
            PortHandle(role).store(h);
            if (role == PortRole::kConsoleIn && QueueSysExBuffers() == 0) ok = false;
            if (ok) ok = d.InStart(h) == kNoError;
            if (!ok) {
                ClosePort(role);
                PortHandle(role).store(0);
            }
        }
    } else {
        ok = d.OutOpen(&h, index) == kNoError;
        if (ok) {
            PortHandle(role).store(h);
            if (role == PortRole::kConsoleOut) {
                CheckMidiResult("midiOutPrepareHeader", d.OutPrepareHeader(h, &MscOutHeader));
            }
        }
    }
    WatchedPort& p = g_watch.ports[Slot(role)];
    if (!ok) {
        int& failures = g_watch.reopen_failures[Slot(role)];
        if (failures == 0) Say(role, "listed again but would not open", listed);
        (failures == 0 ? g_watch.look_next_pass : g_watch.look_later) = true;
        ++failures;
        return false;
    }
    p.device = listed;
    p.open = true;
    p.alive = true;
    p.held = false;
    IndexOf(role) = index;
    Say(role, g_watch.ever_open[Slot(role)] ? "back" : "found", listed);
    g_watch.ever_open[Slot(role)] = true;
    return true;
}

// A console port's awaited device as the waiting line names it. An empty name matches nothing,
// so the operator is told where to name it.
std::string ConsoleName(const std::string& stored, const char* key) {
    if (stored.find_first_not_of(' ') == std::string::npos) {
        return std::string("a device named by ") + key + ", which is empty in Surfmix.ini";
    }
    return "'" + stored + "'";
}

// The device a port still to be found would be opened on, or -1.
int FindAwaited(PortRole role, const std::vector<std::string>& names) {
    // The names as this platform shows them, found by the rules of a start with the dialog.
    std::vector<std::string> shown;
    for (const std::string& n : names)
        shown.push_back(DeviceNameText(n, DeviceNameLimit()));
    switch (role) {
        case PortRole::kSurfaceIn:
        case PortRole::kSurfaceOut:
            return ChooseSurfacePort(shown);
        case PortRole::kConsoleIn:
            return ChooseConsolePort(shown, ConsoleInName, true);
        case PortRole::kConsoleOut:
            break;
    }
    return ChooseConsolePort(shown, ConsoleOutName, false);
}

// Names the device of each port still to be found that is listed now; the plan then opens it.
void NameAwaitedDevices(const std::vector<std::string>& inputs,
                        const std::vector<std::string>& outputs) {
    for (PortRole role : kAllRoles) {
        if (!g_watch.to_find[Slot(role)]) continue;
        const auto& names = IsInput(role) ? inputs : outputs;
        const int index = FindAwaited(role, names);
        if (index < 0) continue;
        g_watch.ports[Slot(role)].device = names[static_cast<std::size_t>(index)];
        g_watch.to_find[Slot(role)] = false;
    }
}

bool IsSurface(PortRole role) {
    return role == PortRole::kSurfaceIn || role == PortRole::kSurfaceOut;
}

// Both of the surface's ports open, connected and not held: what the surface is sent now reaches
// it. A role without a device of its own does not count.
bool SurfaceConnected() {
    for (PortRole role : {PortRole::kSurfaceIn, PortRole::kSurfaceOut}) {
        const WatchedPort& p = g_watch.ports[Slot(role)];
        if (g_watch.to_find[Slot(role)]) return false;  // awaited: its device not listed yet
        if (!p.device.empty() && (!p.open || p.held || !p.alive)) return false;
    }
    return true;
}

}  // namespace

void WatchOpenPorts(MidiInCallback input) {
    MidiDriver& d = Driver();
    g_watch = Watch{};
    g_watch.input = input;
    for (PortRole role : kAllRoles) {
        const int index = IndexOf(role);
        WatchedPort& p = g_watch.ports[Slot(role)];
        // The mapper is whatever the system routes it to; there is no device of its own to lose.
        if (!IsInput(role) && index == kMidiMapper) continue;
        if (index == kNetworkDevice) continue;  // the network's, not a device's
        p.device = IsInput(role) ? d.InName(index) : d.OutName(index);
        p.open = true;
        g_watch.ever_open[Slot(role)] = true;
    }
    g_watch.last_look = TickCount();
    g_watch.armed = true;
}

std::vector<PortRole> OpenMidiPortsWhenListed(MidiInCallback input,
                                              std::recursive_mutex& send_lock) {
    PrepareMscOutput();
    g_watch = Watch{};
    g_watch.input = input;
    g_watch.to_find.fill(true);
    // A console port on the network waits for no device (console/msc_net.cpp serves it).
    if (MscOverEthernetPort(ConsoleInName)) {
        g_watch.to_find[Slot(PortRole::kConsoleIn)] = false;
        ConsoleInIndex = kNetworkDevice;
    }
    if (MscOverEthernetPort(ConsoleOutName)) {
        g_watch.to_find[Slot(PortRole::kConsoleOut)] = false;
        ConsoleOutIndex = kNetworkDevice;
    }
    g_watch.last_look = TickCount();
    g_watch.look_next_pass = true;
    g_watch.armed = true;
    // Two lists that disagree (a device arriving right now) are read again at once.
    for (int pass = 0; pass < 3 && g_watch.look_next_pass; ++pass)
        WatchMidiDevices(send_lock, nullptr);
    std::vector<PortRole> missing;
    for (PortRole role : kAllRoles) {
        if (!g_watch.ports[Slot(role)].open && IndexOf(role) != kNetworkDevice)
            missing.push_back(role);
    }
    return missing;
}

std::string AwaitedDevice(PortRole role) {
    switch (role) {
        case PortRole::kSurfaceIn:
        case PortRole::kSurfaceOut:
            return std::string("a device named ") + kSurfacePrefix + "...";
        case PortRole::kConsoleIn:
            return ConsoleName(ConsoleInName, "MSC_IN_DEV");
        case PortRole::kConsoleOut:
            break;
    }
    return ConsoleName(ConsoleOutName, "MSC_OUT_DEV");
}

void ResetDeviceWatch() {
    g_watch = Watch{};
}

void WatchMidiDevices(std::recursive_mutex& send_lock, SurfaceBackHook surface_back) {
    if (!g_watch.armed) return;
    MidiDriver& d = Driver();
    const DeviceNews news = d.TakeDeviceNews();
    // The layer reopened its ports itself, perhaps within this one call, so no look may ever
    // see them held: the surface lost what it was sent meanwhile.
    if (news == DeviceNews::kReturned) g_watch.surface_restore_due = true;
    const std::uint32_t now = TickCount();
    const bool interval_passed = TicksSince(g_watch.last_look, now) >= kDeviceLookIntervalMs;
    // A layer with nothing open may hear nothing of arrivals (JACK tells an active client
    // only): while a device is still awaited it is looked for once a second.
    const bool awaited =
        std::find(g_watch.to_find.begin(), g_watch.to_find.end(), true) != g_watch.to_find.end();
    const bool due =
        news == DeviceNews::kChanged || news == DeviceNews::kReturned || g_watch.look_next_pass ||
        (interval_passed && (news == DeviceNews::kUnknown || g_watch.look_later || awaited));
    if (!due) return;
    g_watch.last_look = now;
    g_watch.look_next_pass = false;
    g_watch.look_later = false;

    // A list is read name by name: read while a device comes or goes it may mix the two states
    // (an index that moved, a name missing). Only two reads that agree are acted on.
    const std::vector<std::string> inputs = Names(d, true);
    const std::vector<std::string> outputs = Names(d, false);
    if (Names(d, true) != inputs || Names(d, false) != outputs) {
        g_watch.look_next_pass = true;
        return;
    }
    for (PortRole role : kAllRoles) {
        WatchedPort& p = g_watch.ports[Slot(role)];
        if (!p.open || p.device.empty()) continue;
        const MidiHandle h = PortHandle(role).load();
        p.held = d.PortHeld(h);
        p.alive = p.held || d.PortAlive(h);
        if (p.held && IsSurface(role)) g_watch.surface_restore_due = true;
    }
    NameAwaitedDevices(inputs, outputs);
    const auto steps = PlanPortSteps(g_watch.ports, inputs, outputs);

    auto act = [&](PortRole role) {
        const PortStep& step = steps[Slot(role)];
        if (step.close) Lose(role);
        if (step.close && IsSurface(role)) g_watch.surface_restore_due = true;
        if (step.reopen < 0) return;
        const auto& names = IsInput(role) ? inputs : outputs;
        if (Reopen(role, step.reopen, names[step.reopen]) && IsSurface(role)) {
            g_watch.surface_restore_due = true;
        }
    };

    // Inputs without the send lock: closing one waits for its callbacks, which may be waiting
    // for that lock to post.
    act(PortRole::kSurfaceIn);
    act(PortRole::kConsoleIn);

    const auto& out_a = steps[Slot(PortRole::kSurfaceOut)];
    const auto& out_b = steps[Slot(PortRole::kConsoleOut)];
    const bool outputs_change =
        out_a.close || out_a.reopen >= 0 || out_b.close || out_b.reopen >= 0;
    if (!outputs_change && !(g_watch.surface_restore_due && SurfaceConnected())) return;
    std::unique_lock<std::recursive_mutex> sends(send_lock, std::try_to_lock);
    if (!sends.owns_lock()) {
        g_watch.look_next_pass = true;  // the sender is busy: the next pass, 50 ms on
        return;
    }
    act(PortRole::kSurfaceOut);
    act(PortRole::kConsoleOut);
    // The surface lost its motor positions while it was away. Sent only once both its ports are
    // connected: a layer connects a surface's output only after its input (JACK's loop order),
    // and what reaches an output not connected yet is lost.
    if (g_watch.surface_restore_due && SurfaceConnected()) {
        g_watch.surface_restore_due = false;
        if (surface_back != nullptr) surface_back();
    }
}

}  // namespace surfmix::midi
