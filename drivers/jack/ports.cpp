// The JACK layer's ports and their connections. Rules:
//
// Connections follow the hand's road. A surface and a console each send and receive, so the
// bridge closes a loop with each; JACK orders a loop's clients by the connection made first and
// treats the one that closed it as feedback, a period late, for as long as it stays. So the
// surface's input and the console's output are connected before the console's input and the
// surface's output, whatever order the ports open in: a late one opened before its partner
// waits for it, and when an early one is connected (on a device's return, or after an operator
// removed it by hand) while its partner is already connected, the partner is let go first and
// connected again after it. Every connection is settled before the layer goes on: PipeWire's
// library returns before the link carries, and what a cycle writes meanwhile is lost.
//
// A port keeps its name, role and device for the client's whole life and beyond a loss (the
// client's part registers it again); the process thread sees it only through its slot.
#include <jack/jack.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/trace.h"
#include "drivers/alsa/hardware_port.h"
#include "drivers/device_platform.h"
#include "drivers/jack/jack_driver.h"

namespace surfmix::midi {
namespace {

// The longest a connection made or broken may take to show.
constexpr auto kConnectionSettle = std::chrono::milliseconds(1000);
constexpr std::uint64_t kConnectionSettleCycles = 3;

// A role whose connection must be made before its partner's, and that partner.
struct LoopOrder {
    const char* early;
    const char* late;
};
constexpr LoopOrder kLoops[] = {{"surface in", "surface out"}, {"console out", "console in"}};

const char* LatePartnerOf(const std::string& role) {
    for (const auto& l : kLoops)
        if (role == l.early) return l.late;
    return nullptr;
}

const char* EarlyPartnerOf(const std::string& role) {
    for (const auto& l : kLoops)
        if (role == l.late) return l.early;
    return nullptr;
}

}  // namespace

std::string JackDriver::InName(int index) {
    auto list = List(true);
    if (index < 0 || index >= static_cast<int>(list.size())) return "";
    return list[index];
}

std::string JackDriver::OutName(int index) {
    auto list = List(false);
    if (index == kMidiMapper) index = 0;  // the mapper is the first output device
    if (index < 0 || index >= static_cast<int>(list.size())) return "";
    return list[index];
}

void JackDriver::SetNextPortRole(const std::string& role) {
    std::lock_guard<std::mutex> hold(mutex_);
    next_role_ = role;
}

MidiResult JackDriver::InOpen(MidiHandle* port, int index, MidiInCallback callback,
                              std::uintptr_t instance) {
    if (port == nullptr) return kErrorInvalParam;
    auto list = List(true);
    if (index < 0 || index >= static_cast<int>(list.size())) return kErrorBadDevice;
    std::lock_guard<std::mutex> hold(mutex_);
    const std::size_t slot = FreeSlot(ins_);
    if (client_ == nullptr || slot == kJackMaxPorts) return kErrorAllocated;
    std::string role;
    jack_port_t* jp = Register(JackPortIsInput, "in", &role);
    if (jp == nullptr) return kErrorAllocated;
    auto p = std::make_shared<JackIn>();
    p->port = jp;
    p->name = jack_port_short_name(jp);
    p->role = role;
    p->device = list[index];
    p->input = std::make_shared<InputPort>(callback, instance);
    const MidiHandle h = next_handle_++;
    p->input->Begin(h);
    ins_[slot].store(p.get());
    p->pending = WaitsForPartner(role);
    if (!p->pending && !ConnectInOrder(role, jp, list[index], true)) {
        Trace("MIDI driver: JACK would not connect " + list[index]);
        ins_[slot].store(nullptr);
        WaitCycle();
        Park(jp);
        p->input->Shut();
        return kErrorAllocated;
    }
    in_ports_[h] = {slot, p};
    if (!p->pending) ConnectWaitingPartner(role);
    *port = h;
    return kNoError;
}

MidiResult JackDriver::InClose(MidiHandle port) {
    return InClose(port, false) ? kNoError : Refusal(port);
}

MidiResult JackDriver::OutOpen(MidiHandle* port, int index) {
    if (port == nullptr) return kErrorInvalParam;
    auto list = List(false);
    if (index == kMidiMapper && !list.empty()) index = 0;
    if (index < 0 || index >= static_cast<int>(list.size())) return kErrorBadDevice;
    std::lock_guard<std::mutex> hold(mutex_);
    const std::size_t slot = FreeSlot(outs_);
    if (client_ == nullptr || slot == kJackMaxPorts) return kErrorAllocated;
    std::string role;
    jack_port_t* jp = Register(JackPortIsOutput, "out", &role);
    if (jp == nullptr) return kErrorAllocated;
    auto p = std::make_shared<JackOut>();
    p->port = jp;
    p->name = jack_port_short_name(jp);
    p->role = role;
    p->device = list[index];
    if (role == "console out") JudgePace(*p);  // before the process thread sees the port
    outs_[slot].store(p.get());
    p->pending = WaitsForPartner(role);
    if (!p->pending && !ConnectInOrder(role, jp, list[index], false)) {
        Trace("MIDI driver: JACK would not connect to " + list[index]);
        outs_[slot].store(nullptr);
        WaitCycle();
        Park(jp);
        return kErrorAllocated;
    }
    const MidiHandle h = next_handle_++;
    out_ports_[h] = {slot, p};
    if (!p->pending) ConnectWaitingPartner(role);
    *port = h;
    return kNoError;
}

MidiResult JackDriver::OutClose(MidiHandle port) {
    std::shared_ptr<JackOut> p;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = out_ports_.find(port);
        if (it == out_ports_.end()) return kErrorInvalHandle;
        p = it->second.port;
        p->closing.store(true);
        p->line_wake.notify_all();
        WaitNextCycle();
        outs_[it->second.slot].store(nullptr);
        out_ports_.erase(it);
        WaitCycle();
        Park(p->port);
    }
    std::lock_guard<std::mutex> hold(p->mutex);  // a send in progress ends first
    return kNoError;
}

// A port is alive while it is still connected to its device's port: the server drops the
// connection when the other client's port goes, and a device that left and came back
// between two looks is not connected again.
bool JackDriver::PortAlive(MidiHandle port) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (auto in = in_ports_.find(port); in != in_ports_.end()) {
        return Alive(*in->second.port, true);
    }
    if (auto out = out_ports_.find(port); out != out_ports_.end()) {
        return Alive(*out->second.port, false);
    }
    return true;
}

// PortAlive for one of our ports. Under mutex_.
template <typename P>
bool JackDriver::Alive(P& p, bool input) {
    if (away_) return true;  // held; the layer connects it again itself
    if (client_ == nullptr || shut_down_.load() || p.port == nullptr) return false;
    if (p.pending) {
        // Its partner did not come: connected now, out of order rather than never.
        const bool connected = Connect(p.port, p.device, input);
        Linked(p);
        return connected;
    }
    return jack_port_connected_to(p.port, p.device.c_str()) != 0;
}

void JackDriver::Linked(JackOut& p) {
    p.pending = false;
    p.unlinked = false;
}

// A port closed while the client runs is disconnected and kept, not unregistered: libjack's
// notification thread walks the client's list of ports (to set their latencies after every
// change in the graph) while an unregister takes one out of that list, and the walk then
// reads the freed entry (seen: the bridge's process killed by a segfault in libjack as the
// surface left, and at shutdown). The next port opened under the same name takes it again; the
// client's close lets them all go, with no notification running. Under mutex_.
void JackDriver::Park(jack_port_t* port) {
    if (client_ == nullptr || port == nullptr || shut_down_.load()) return;
    jack_port_disconnect(client_, port);
    parked_.push_back(port);
}

// A parked port of this kind named `name`, taken out of the parked ones; null if none.
// Under mutex_.
jack_port_t* JackDriver::Unpark(unsigned long flags, const std::string& name) {
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
        if ((jack_port_flags(*it) & flags) != 0 && name == jack_port_short_name(*it)) {
            jack_port_t* p = *it;
            parked_.erase(it);
            return p;
        }
    }
    return nullptr;
}

// Connects the ports waiting since the client's return whose devices are listed, in the
// hand's order: a loop's late port only once its early partner is connected (or not ours).
// Under mutex_.
void JackDriver::ConnectReturned() {
    auto early_waits = [&](const std::string& role) {
        const char* early = EarlyPartnerOf(role);
        if (early == nullptr) return false;
        for (auto& [h, e] : in_ports_)
            if (e.port->role == early && e.port->pending) return true;
        for (auto& [h, e] : out_ports_)
            if (e.port->role == early && e.port->pending) return true;
        return false;
    };
    auto connect = [&](auto& e, bool input, bool late_turn) {
        if (!e.port->pending || e.port->port == nullptr) return;
        if ((EarlyPartnerOf(e.port->role) != nullptr) != late_turn) return;
        if (late_turn && early_waits(e.port->role)) return;
        if (jack_port_by_name(client_, e.port->device.c_str()) == nullptr) return;
        // PipeWire's JACK may take a connection and not make it while the peer's node is
        // still being set up: only one the server shows counts, else it is tried again.
        if (jack_port_connected_to(e.port->port, e.port->device.c_str()) == 0 &&
            !Connect(e.port->port, e.port->device, input)) {
            return;
        }
        if (jack_port_connected_to(e.port->port, e.port->device.c_str()) != 0) {
            Linked(*e.port);
        }
    };
    last_connect_try_ = SteadyClock::now();
    for (bool late_turn : {false, true}) {
        for (auto& [h, e] : in_ports_)
            connect(e, true, late_turn);
        for (auto& [h, e] : out_ports_)
            connect(e, false, late_turn);
    }
}

// Other clients' MIDI ports: sources are input devices, sinks output devices.
std::vector<std::string> JackDriver::List(bool inputs) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> out;
    if (!EnsureClient()) return out;
    const char** names = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                        inputs ? JackPortIsOutput : JackPortIsInput);
    if (names == nullptr) return out;
    for (const char** n = names; *n != nullptr; ++n) {
        jack_port_t* p = jack_port_by_name(client_, *n);
        if (p != nullptr && jack_port_is_mine(client_, p)) continue;
        out.emplace_back(*n);
    }
    jack_free(names);
    return out;
}

// Registers a port named for its role (or "in 1", "out 2", ... without one) and activates
// the client with its first port. Under mutex_.
jack_port_t* JackDriver::Register(unsigned long flags, const char* fallback, std::string* role) {
    std::string base = next_role_;
    next_role_.clear();
    *role = base;
    jack_port_t* p = nullptr;
    for (int n = 1; p == nullptr && n <= 16; ++n) {
        std::string name = base.empty() ? std::string(fallback) + " " + std::to_string(n)
                           : n == 1     ? base
                                        : base + " " + std::to_string(n);
        p = Unpark(flags, name);
        if (p == nullptr)
            p = jack_port_register(client_, name.c_str(), JACK_DEFAULT_MIDI_TYPE, flags, 0);
    }
    if (p == nullptr) return nullptr;
    if (!active_) {
        if (jack_activate(client_) != 0) {
            jack_port_unregister(client_, p);
            return nullptr;
        }
        active_ = true;
    }
    return p;
}

// Connects and returns once the connection carries data: PipeWire's JACK library returns
// from a connect before the server has made the link, and what a cycle writes meanwhile is
// lost (a returning surface's restored faders, say). So: until the server shows it, then a
// few cycles, bounded. JACK's own server has it in place at once. Under mutex_.
bool JackDriver::Connect(jack_port_t* ours, const std::string& device, bool input) {
    const std::string mine = jack_port_name(ours);
    const bool made = input ? jack_connect(client_, device.c_str(), mine.c_str()) == 0
                            : jack_connect(client_, mine.c_str(), device.c_str()) == 0;
    if (!made) return false;
    const auto until = std::chrono::steady_clock::now() + kConnectionSettle;
    SettleConnection(ours, device, true);
    const std::uint64_t from = cycles_ended_.load();
    // A graph that does not run the client carries nothing either way: no use waiting.
    while (!stalled_ && cycles_ended_.load() < from + kConnectionSettleCycles &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A late port whose early partner is not open yet waits for it (at start the ports open
// surface in, surface out, console in, console out). Under mutex_.
bool JackDriver::WaitsForPartner(const std::string& role) {
    const char* early = EarlyPartnerOf(role);
    if (early == nullptr) return false;
    for (auto& [h, e] : in_ports_)
        if (e.port->role == early) return false;
    for (auto& [h, e] : out_ports_)
        if (e.port->role == early) return false;
    return true;
}

// Connects a port of `role`, letting its late partner go meanwhile. Under mutex_.
bool JackDriver::ConnectInOrder(const std::string& role, jack_port_t* ours,
                                const std::string& device, bool input) {
    const auto loosened = LoosenLatePartner(role);
    const bool connected = Connect(ours, device, input);
    if (connected && !loosened.empty()) SettleConnection(ours, device, true);
    RemakeLatePartner(loosened);
    return connected;
}

// After the port of `role` was connected: its late partner, if it waits, is connected now.
// Under mutex_.
void JackDriver::ConnectWaitingPartner(const std::string& role) {
    const char* late = LatePartnerOf(role);
    if (late == nullptr) return;
    auto connect = [&](auto& e, bool input) {
        if (e.port->role != late || !e.port->pending) return;
        if (!Connect(e.port->port, e.port->device, input)) {
            Trace("MIDI driver: JACK would not connect " + e.port->device);
        }
        Linked(*e.port);
    };
    for (auto& [h, e] : in_ports_)
        connect(e, true);
    for (auto& [h, e] : out_ports_)
        connect(e, false);
}

// Before the port of `role` is connected: disconnects its loop's late partner when that is
// connected, so that the new connection does not close the loop; RemakeLatePartner connects
// it again after. Meanwhile the partner may miss a cycle's input; that happens only while its
// loop is being made. Under mutex_.
std::vector<JackDriver::Connection> JackDriver::LoosenLatePartner(const std::string& role) {
    std::vector<Connection> loosened;
    const char* late = LatePartnerOf(role);
    if (late == nullptr) return loosened;
    auto loosen = [&](jack_port_t* ours, const std::string& device, bool input) {
        // Not connected: its own opening or the device watch connects it, in order.
        if (jack_port_connected_to(ours, device.c_str()) == 0) return;
        const std::string mine = jack_port_name(ours);
        const bool gone = input ? jack_disconnect(client_, device.c_str(), mine.c_str()) == 0
                                : jack_disconnect(client_, mine.c_str(), device.c_str()) == 0;
        if (gone) {
            // PipeWire's JACK library returns before the server has removed the link; a
            // connection made meanwhile would still close the loop.
            SettleConnection(ours, device, false);
            loosened.push_back({ours, device, input});
        }
    };
    for (auto& [h, e] : in_ports_)
        if (e.port->role == late) loosen(e.port->port, e.port->device, true);
    for (auto& [h, e] : out_ports_)
        if (e.port->role == late) loosen(e.port->port, e.port->device, false);
    return loosened;
}

// Waits, bounded, until the server shows the port as connected to `device` or not.
void JackDriver::SettleConnection(jack_port_t* ours, const std::string& device, bool connected) {
    const auto until = std::chrono::steady_clock::now() + kConnectionSettle;
    while ((jack_port_connected_to(ours, device.c_str()) != 0) != connected &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Connected again as any connection is, settled: what is sent to the partner right after
// (a returning surface's restore, in the same pass of the device watch) must reach it.
// Under mutex_.
void JackDriver::RemakeLatePartner(const std::vector<JackDriver::Connection>& loosened) {
    for (const Connection& c : loosened) {
        if (!Connect(c.ours, c.device, c.input)) {
            Trace("MIDI driver: JACK would not connect " + c.device + " again");
        }
    }
}

std::shared_ptr<JackIn> JackDriver::FindIn(MidiHandle port) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = in_ports_.find(port);
    return it == in_ports_.end() ? nullptr : it->second.port;
}

std::shared_ptr<InputPort> JackDriver::Input(MidiHandle port) {
    auto p = FindIn(port);
    return p ? p->input : nullptr;
}

std::shared_ptr<JackOut> JackDriver::FindOut(MidiHandle port) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = out_ports_.find(port);
    return it == out_ports_.end() ? nullptr : it->second.port;
}

MidiResult JackDriver::Refusal(MidiHandle port) {
    auto p = FindIn(port);
    return p ? kErrorStillPlaying : kErrorInvalHandle;
}

// True when the port was an input of ours and is closed now.
bool JackDriver::InClose(MidiHandle port, bool force) {
    std::shared_ptr<JackIn> p;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = in_ports_.find(port);
        if (it == in_ports_.end()) return false;
        if (!force && it->second.port->input->HasBuffers()) return false;
        p = it->second.port;
        ins_[it->second.slot].store(nullptr);
        in_ports_.erase(it);
        WaitCycle();
        Park(p->port);
    }
    if (!p->input->Shut()) {
        std::lock_guard<std::mutex> hold(mutex_);
        stuck_.push_back(p->input);
    }
    return true;
}

// The console's output is paced when its device is a bridge's port for a DIN line; the
// sequencer is asked only for a bridge's port. Said once, at the open.
void JackDriver::JudgePace(JackOut& p) {
    const bool bridged = ParseBridgedPortName(p.device).bridged;
    const PaceJudgement j = JudgeJackPort(
        p.device, bridged ? ListSequencerPortsOnce() : std::vector<SequencerPortInfo>{});
    if (j.paced) p.pace.emplace();
    Trace(PaceTraceLine(p.role, p.device, j));
}

}  // namespace surfmix::midi
