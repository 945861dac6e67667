// JACK's MIDI ports on Linux, on libjack itself: the bridge is one client, "Surfmix", with a
// port of its own for each port it opens, named for its role ("surface in", "console out", ...)
// and connected to the device port chosen. Other clients' MIDI ports are the devices, listed
// through that same client; the bridge's own ports are never offered.
//
// Answers in the same cycle. The process callback queues each input event for its port's
// delivery thread (input_port.h), then waits, at most a quarter of the period and never on a
// lock, until the core has taken that input and handled the requests it made (core_progress.h).
// Then it writes whatever output the core has handed over into this cycle's buffers. What misses
// the wait goes out in the next cycle. Output travels from the sender (the dispatcher) to the
// process thread through a lock-free ring per port; the process thread neither allocates nor
// takes a lock.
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
// The client comes back by itself. When the server shuts it down or goes away, or stops running
// its cycles (a peer stuck in its own process callback holds up the whole graph), the layer says
// so once, lets the client go and keeps its ports: their handles stay valid, output to them is
// dropped, and the device watch leaves them alone (PortHeld). Each time the watch takes the news,
// at most once a second, the client is opened again; once it is, the ports are registered under
// their old names, connected again in the hand's order to their devices' ports as those come
// back (by name), and the input starts after a gap; what an output held at the loss goes out
// once it is connected again, and the news says the ports are back (DeviceNews::kReturned). A
// port whose device is not back within a few seconds is handed to the device watch as any lost
// port is. The same holds with no port open at the loss (the peers ended first and the watch
// closed them): the client is let go and opened again at the same pace, nothing is listed through
// the dead one meanwhile, and until a port is opened on it again it is not active, hears of no
// arrival, and says so (DeviceNews::kUnknown), so the watch looks for the peers itself.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/state.h"
#include "core/trace.h"
#include "drivers/alsa/hardware_port.h"
#include "drivers/buffered_layer.h"
#include "drivers/core_progress.h"
#include "drivers/device_platform.h"
#include "drivers/input_port.h"
#include "drivers/line_pace.h"
#include "midi/device_watch.h"

namespace surfmix::midi {
namespace {

constexpr char kClientName[] = "Surfmix";
// Under PipeWire the bridge's node runs the graph at 256 frames: at its default quantum (1,024
// frames at 48 kHz) a fader move would take 15 ms or more to reach the console. Asking through
// node.latency is not enough, since every JACK client already running locks the quantum it
// found; node.force-quantum holds while the bridge runs. JACK's own server ignores both.
// An operator who sets any of these variables has chosen and is left alone.
constexpr const char* kPipeWireVariables[] = {"PIPEWIRE_LATENCY", "PIPEWIRE_QUANTUM",
                                              "PIPEWIRE_PROPS"};
constexpr char kPipeWireLatency[] = "256/48000";
constexpr char kPipeWireProps[] = "{ node.force-quantum = 256 }";

// Read by PipeWire's JACK library when a client opens. Called before any thread of the program
// runs, while the environment is still safe to change.
void AskPipeWireForShortCycles() {
    for (const char* v : kPipeWireVariables)
        if (std::getenv(v) != nullptr) return;
    setenv("PIPEWIRE_LATENCY", kPipeWireLatency, 1);
    setenv("PIPEWIRE_PROPS", kPipeWireProps, 1);
}
constexpr std::size_t kMaxPorts = 8;  // of each direction
constexpr std::size_t kOutSlots = 4096;
// PipeWire's JACK loses a whole cycle's MIDI on a port whose buffer holds more events than its
// graph carries, which a full buffer of short messages does; the rest waits for the next cycle.
// Far above what any MIDI device or console takes in a cycle.
constexpr std::size_t kMaxOutEventsPerCycle = 256;
// A sender that finds its port's ring full (the server stopped taking output) waits this long.
constexpr auto kOutFullWait = std::chrono::milliseconds(200);
// The longest a connection made or broken may take to show.
constexpr auto kConnectionSettle = std::chrono::milliseconds(1000);
constexpr std::uint64_t kConnectionSettleCycles = 3;
// A client whose cycles have not run for this long although it is active is stuck behind the
// graph: it is let go and opened again. Once said, a client still stuck is opened again at most
// this often, without a word.
constexpr auto kStallLimit = std::chrono::milliseconds(1000);
constexpr auto kStallRetry = std::chrono::milliseconds(5000);
// While the client is away it is tried again at the device watch's pace.
constexpr auto kReopenInterval = std::chrono::milliseconds(kDeviceLookIntervalMs);
// How long after the client's return its ports wait for their devices to come back too (the
// peers reopen their own clients once the server is up) before the device watch takes over.
constexpr auto kReturnGrace = std::chrono::milliseconds(5000);
constexpr auto kConnectRetry = std::chrono::milliseconds(250);
using SteadyClock = std::chrono::steady_clock;

void SilentJack(const char*) {}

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

struct JackIn {
    jack_port_t* port = nullptr;  // null while the client is away
    std::string name;             // our port's own name, registered again on the client's return
    std::string role;
    bool pending = false;  // registered, its connection waiting for its loop's early partner
    std::string device;    // the other client's port it is connected to
    std::shared_ptr<InputPort> input;
};

struct JackOut {
    jack_port_t* port = nullptr;
    std::string name;
    std::string role;
    bool pending = false;
    std::string device;
    InputRing ring{kOutSlots};  // one writer at a time (the mutex), the process thread reads
    std::mutex mutex;
    std::atomic<std::size_t> dropped{0};  // messages too long for any cycle
    // Set by the close: the next cycle clears the buffer and writes nothing more. JACK keeps an
    // output buffer as last written, and the port still delivers it until it is gone.
    std::atomic<bool> closing{false};
    // From the client's loss until the port is connected again: the ring keeps what it holds (a
    // console's levels sent before a stall), which a cycle would write where nobody hears it.
    std::atomic<bool> unlinked{false};
    // A bridge's port for the console interface's DIN line: the sender waits for the line, and
    // the process thread, on a line of its own, never writes more than it carries either, so
    // what a stalled graph held back does not leave in one cycle. Set before the port is seen.
    std::optional<LinePace> pace;
    LinePace cycle_line;  // the process thread's alone
    // Bytes in the ring not yet written into a cycle. A paced sender keeps it within the burst:
    // while the graph stalls, what waits is the newest level of each executor, in the core, and
    // not a backlog of old ones here.
    std::atomic<std::size_t> queued_bytes{0};
    std::condition_variable line_wake;  // ends a send's wait for the line at the close
};

class JackDriver : public BufferedLayer {
  public:
    explicit JackDriver(MidiHandle first_handle) : next_handle_(first_handle) {
        // libjack prints to stderr when no server runs; that is a normal state here.
        jack_set_error_function(&SilentJack);
        jack_set_info_function(&SilentJack);
        // The driver is made before the program starts any thread.
        AskPipeWireForShortCycles();
    }

    ~JackDriver() override {
        std::vector<MidiHandle> handles;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            for (auto& [h, p] : in_ports_)
                handles.push_back(h);
            for (auto& [h, p] : out_ports_)
                handles.push_back(h);
        }
        for (MidiHandle h : handles) {
            if (!InClose(h, true)) OutClose(h);
        }
        if (client_ != nullptr) {
            jack_deactivate(client_);
            jack_client_close(client_);
        }
        for (auto& p : stuck_)
            InputPort::Retire(std::move(p));
    }

    unsigned InCount() override { return static_cast<unsigned>(List(true).size()); }
    unsigned OutCount() override { return static_cast<unsigned>(List(false).size()); }

    std::string InName(int index) override {
        auto list = List(true);
        if (index < 0 || index >= static_cast<int>(list.size())) return "";
        return list[index];
    }

    std::string OutName(int index) override {
        auto list = List(false);
        if (index == kMidiMapper) index = 0;  // the mapper is the first output device
        if (index < 0 || index >= static_cast<int>(list.size())) return "";
        return list[index];
    }

    void SetNextPortRole(const std::string& role) override {
        std::lock_guard<std::mutex> hold(mutex_);
        next_role_ = role;
    }

    MidiResult InOpen(MidiHandle* port, int index, MidiInCallback callback,
                      std::uintptr_t instance) override {
        if (port == nullptr) return kErrorInvalParam;
        auto list = List(true);
        if (index < 0 || index >= static_cast<int>(list.size())) return kErrorBadDevice;
        std::lock_guard<std::mutex> hold(mutex_);
        const std::size_t slot = FreeSlot(ins_);
        if (client_ == nullptr || slot == kMaxPorts) return kErrorAllocated;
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
            jack_port_unregister(client_, jp);
            p->input->Shut();
            return kErrorAllocated;
        }
        in_ports_[h] = {slot, p};
        if (!p->pending) ConnectWaitingPartner(role);
        *port = h;
        return kNoError;
    }

    MidiResult InClose(MidiHandle port) override {
        return InClose(port, false) ? kNoError : Refusal(port);
    }

    MidiResult OutOpen(MidiHandle* port, int index) override {
        if (port == nullptr) return kErrorInvalParam;
        auto list = List(false);
        if (index == kMidiMapper && !list.empty()) index = 0;
        if (index < 0 || index >= static_cast<int>(list.size())) return kErrorBadDevice;
        std::lock_guard<std::mutex> hold(mutex_);
        const std::size_t slot = FreeSlot(outs_);
        if (client_ == nullptr || slot == kMaxPorts) return kErrorAllocated;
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
            jack_port_unregister(client_, jp);
            return kErrorAllocated;
        }
        const MidiHandle h = next_handle_++;
        out_ports_[h] = {slot, p};
        if (!p->pending) ConnectWaitingPartner(role);
        *port = h;
        return kNoError;
    }

    MidiResult OutClose(MidiHandle port) override {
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
            Unregister(p->port);
        }
        std::lock_guard<std::mutex> hold(p->mutex);  // a send in progress ends first
        return kNoError;
    }

    // Told by the server's notification thread, which only raises the flag; the work is done
    // by whoever takes the news. Without a live client nothing is told: kUnknown. Taking the
    // news is also when the layer looks at its own client: gone or stuck, it is let go, and
    // opened again at most once a second.
    DeviceNews TakeDeviceNews() override {
        std::lock_guard<std::mutex> hold(mutex_);
        const auto now = SteadyClock::now();
        if (shut_down_.load() && client_ != nullptr) {
            LoseServer();
        } else if (!away_ && CyclesStuck(now)) {
            const bool first = !said_loss_;
            LetClientGo();
            SayLoss("MIDI: JACK has not run the bridge for " + std::to_string(kStallLimit.count()) +
                    " ms; its client opens again");
            if (first) last_attempt_ = {};  // at once
        }
        if (away_) {
            if (now - last_attempt_ < kReopenInterval) return DeviceNews::kUnknown;
            last_attempt_ = now;
            if (!ReopenClient(now)) return DeviceNews::kUnknown;
        }
        if (client_ == nullptr || shut_down_.load()) return DeviceNews::kUnknown;
        // Not active (no port opened on it yet): the server tells it nothing, the watch looks.
        if (!active_) return changed_.exchange(false) ? DeviceNews::kChanged : DeviceNews::kUnknown;
        if (said_loss_ && cycles_ended_.load() > cycles_at_return_) {
            said_loss_ = false;
            Trace("MIDI: JACK back; the bridge's client runs again");
        }
        const bool changed = changed_.exchange(false);
        // A peer's ports may be back; a connection the server did not make is tried again.
        if (InGrace(now) && (changed || now - last_connect_try_ >= kConnectRetry)) {
            ConnectReturned();
        }
        // Told once the client runs again, whether or not any look saw its ports held: the
        // reopen may have connected them all within this call.
        if (std::exchange(returned_, false)) return DeviceNews::kReturned;
        return changed ? DeviceNews::kChanged : DeviceNews::kNone;
    }

    // Held from the client's loss until its return, and after it while the port waits for its
    // device to come back too.
    bool PortHeld(MidiHandle port) override {
        std::lock_guard<std::mutex> hold(mutex_);
        jack_port_t* ours = nullptr;
        bool pending = false;
        if (auto in = in_ports_.find(port); in != in_ports_.end()) {
            ours = in->second.port->port;
            pending = in->second.port->pending;
        } else if (auto out = out_ports_.find(port); out != out_ports_.end()) {
            ours = out->second.port->port;
            pending = out->second.port->pending;
        } else {
            return false;
        }
        if (away_) return true;
        return ours != nullptr && pending && InGrace(SteadyClock::now());
    }

    // A port is alive while it is still connected to its device's port: the server drops the
    // connection when the other client's port goes, and a device that left and came back
    // between two looks is not connected again.
    bool PortAlive(MidiHandle port) override {
        std::lock_guard<std::mutex> hold(mutex_);
        if (auto in = in_ports_.find(port); in != in_ports_.end()) {
            return Alive(*in->second.port, true);
        }
        if (auto out = out_ports_.find(port); out != out_ports_.end()) {
            return Alive(*out->second.port, false);
        }
        return true;
    }

  private:
    template <typename T>
    struct Entry {
        std::size_t slot;
        std::shared_ptr<T> port;
    };

    // PortAlive for one of our ports. Under mutex_.
    template <typename P>
    bool Alive(P& p, bool input) {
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

    // The port's connection is made, or waited for no longer: what it is sent flows again.
    static void Linked(JackIn& p) { p.pending = false; }
    static void Linked(JackOut& p) {
        p.pending = false;
        p.unlinked = false;
    }

    // The one client, made at the first listing or opening and kept. One the server shut down
    // lists nothing: it is let go here if the news has not been taken yet, and opened again at
    // the watch's pace; with ports kept only by TakeDeviceNews, which brings them back with it.
    // Under mutex_.
    bool EnsureClient() {
        if (client_ != nullptr && !shut_down_.load()) return true;
        if (client_ != nullptr) LoseServer();
        if (!away_) return OpenClient();  // never opened yet (no server at the start)
        const auto now = SteadyClock::now();
        if (HasPorts() || now - last_attempt_ < kReopenInterval) return false;
        last_attempt_ = now;
        return ReopenClient(now);
    }

    // The server shut the client down or went away: let go, said once. Under mutex_.
    void LoseServer() {
        const bool held = HasPorts();
        LetClientGo();
        SayLoss(held ? "MIDI: JACK server lost; the bridge's ports wait for its return"
                     : "MIDI: JACK server lost; the bridge's client opens again once it is back");
    }

    // Opens the client and sets its callbacks; not active yet. Under mutex_.
    bool OpenClient() {
        shut_down_ = false;
        client_ = jack_client_open(kClientName, JackNoStartServer, nullptr);
        if (client_ == nullptr) return false;
        jack_set_process_callback(client_, &JackDriver::Process, this);
        jack_set_thread_init_callback(
            client_, [](void*) { pthread_setname_np(pthread_self(), "jack thread"); }, nullptr);
        jack_set_buffer_size_callback(client_, &JackDriver::OnBufferSize, this);
        jack_on_shutdown(client_, &JackDriver::OnShutdown, this);
        jack_set_xrun_callback(client_, &JackDriver::OnXRun, this);
        jack_set_port_registration_callback(client_, &JackDriver::OnPortRegistration, this);
        jack_set_port_connect_callback(client_, &JackDriver::OnPortConnect, this);
        OnBufferSize(jack_get_buffer_size(client_), this);
        return true;
    }

    bool HasPorts() const { return !in_ports_.empty() || !out_ports_.empty(); }

    bool InGrace(SteadyClock::time_point now) const {
        return back_at_ != SteadyClock::time_point{} && now - back_at_ < kReturnGrace;
    }

    void SayLoss(const std::string& line) {
        if (said_loss_) return;
        said_loss_ = true;
        Trace(line);
    }

    void Unregister(jack_port_t* port) {
        if (client_ != nullptr && port != nullptr && !shut_down_.load()) {
            jack_port_unregister(client_, port);
        }
    }

    // True when the active client's cycles have not run for kStallLimit (kStallRetry once said)
    // since they were last seen to. Under mutex_.
    bool CyclesStuck(SteadyClock::time_point now) {
        const std::uint64_t ended = cycles_ended_.load();
        if (!active_ || client_ == nullptr || !HasPorts() || ended != cycles_seen_ ||
            cycles_seen_at_ == SteadyClock::time_point{}) {
            cycles_seen_ = ended;
            cycles_seen_at_ = now;
            stalled_ = false;
            return false;
        }
        if (now - cycles_seen_at_ < (said_loss_ ? kStallRetry : kStallLimit)) return false;
        stalled_ = true;
        return true;
    }

    // The client is gone or stuck: closed, its ports kept for its return. Under mutex_.
    void LetClientGo() {
        for (auto& slot : ins_)
            slot.store(nullptr);
        for (auto& slot : outs_)
            slot.store(nullptr);
        if (client_ != nullptr) {
            if (!shut_down_.load()) jack_deactivate(client_);
            jack_client_close(client_);
        }
        client_ = nullptr;
        active_ = false;
        // A cycle the server cut off never ends: none of this client runs any more.
        cycles_ended_.store(cycles_begun_.load());
        // Away until opened again, with or without ports kept.
        away_ = true;
        away_now_ = true;
        for (auto& [h, e] : in_ports_) {
            e.port->port = nullptr;
            e.port->pending = true;
        }
        for (auto& [h, e] : out_ports_) {
            e.port->port = nullptr;
            e.port->pending = true;
            e.port->unlinked = true;
        }
        cycles_seen_at_ = {};
    }

    // Opens the client again and registers the ports kept under their old names; false while
    // the server is not there. Under mutex_.
    bool ReopenClient(SteadyClock::time_point now) {
        if (!OpenClient()) return false;
        auto again = [&](auto& e, unsigned long flags) {
            jack_port_t* jp =
                jack_port_register(client_, e.port->name.c_str(), JACK_DEFAULT_MIDI_TYPE, flags, 0);
            if (jp == nullptr) Trace("MIDI driver: JACK would not register " + e.port->name);
            e.port->port = jp;
            return jp != nullptr;
        };
        for (auto& [h, e] : in_ports_)
            if (again(e, JackPortIsInput)) ins_[e.slot].store(e.port.get());
        for (auto& [h, e] : out_ports_) {
            // What its ring holds (sent before the loss was seen) waits for the connection and
            // goes first; on the surface the restore that follows the return supersedes it.
            e.port->closing = false;
            if (again(e, JackPortIsOutput)) outs_[e.slot].store(e.port.get());
        }
        xrun_ = true;  // input was lost meanwhile: nothing after is joined to what came before
        away_ = false;
        away_now_ = false;
        if (!HasPorts()) {
            // Activated with its first port, as at the start; the watch looks for the devices.
            if (said_loss_) Trace("MIDI: JACK back; the bridge's client runs again");
            said_loss_ = false;
            changed_ = true;
            return true;
        }
        back_at_ = now;
        cycles_at_return_ = cycles_ended_.load();
        if (jack_activate(client_) != 0) {
            Trace("MIDI driver: JACK would not activate the bridge's client");
            LetClientGo();
            return false;
        }
        active_ = true;
        stalled_ = false;
        cycles_seen_at_ = {};
        changed_ = true;
        returned_ = true;
        ConnectReturned();
        return true;
    }

    // Connects the ports waiting since the client's return whose devices are listed, in the
    // hand's order: a loop's late port only once its early partner is connected (or not ours).
    // Under mutex_.
    void ConnectReturned() {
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
    std::vector<std::string> List(bool inputs) {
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
    jack_port_t* Register(unsigned long flags, const char* fallback, std::string* role) {
        std::string base = next_role_;
        next_role_.clear();
        *role = base;
        jack_port_t* p = nullptr;
        for (int n = 1; p == nullptr && n <= 16; ++n) {
            std::string name = base.empty() ? std::string(fallback) + " " + std::to_string(n)
                               : n == 1     ? base
                                            : base + " " + std::to_string(n);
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
    bool Connect(jack_port_t* ours, const std::string& device, bool input) {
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
    bool WaitsForPartner(const std::string& role) {
        const char* early = EarlyPartnerOf(role);
        if (early == nullptr) return false;
        for (auto& [h, e] : in_ports_)
            if (e.port->role == early) return false;
        for (auto& [h, e] : out_ports_)
            if (e.port->role == early) return false;
        return true;
    }

    // Connects a port of `role`, letting its late partner go meanwhile. Under mutex_.
    bool ConnectInOrder(const std::string& role, jack_port_t* ours, const std::string& device,
                        bool input) {
        const auto loosened = LoosenLatePartner(role);
        const bool connected = Connect(ours, device, input);
        if (connected && !loosened.empty()) SettleConnection(ours, device, true);
        RemakeLatePartner(loosened);
        return connected;
    }

    // After the port of `role` was connected: its late partner, if it waits, is connected now.
    // Under mutex_.
    void ConnectWaitingPartner(const std::string& role) {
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

    // A connection let go for a moment: our port, its device's, and which way it carries.
    struct Connection {
        jack_port_t* ours;
        std::string device;
        bool input;
    };

    // Before the port of `role` is connected: disconnects its loop's late partner when that is
    // connected, so that the new connection does not close the loop; RemakeLatePartner connects
    // it again after. Meanwhile the partner may miss a cycle's input; that happens only while its
    // loop is being made. Under mutex_.
    std::vector<Connection> LoosenLatePartner(const std::string& role) {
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
    static void SettleConnection(jack_port_t* ours, const std::string& device, bool connected) {
        const auto until = std::chrono::steady_clock::now() + kConnectionSettle;
        while ((jack_port_connected_to(ours, device.c_str()) != 0) != connected &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Connected again as any connection is, settled: what is sent to the partner right after
    // (a returning surface's restore, in the same pass of the device watch) must reach it.
    // Under mutex_.
    void RemakeLatePartner(const std::vector<Connection>& loosened) {
        for (const Connection& c : loosened) {
            if (!Connect(c.ours, c.device, c.input)) {
                Trace("MIDI driver: JACK would not connect " + c.device + " again");
            }
        }
    }

    template <typename T>
    static std::size_t FreeSlot(const std::array<std::atomic<T*>, kMaxPorts>& slots) {
        for (std::size_t i = 0; i < kMaxPorts; ++i)
            if (slots[i].load() == nullptr) return i;
        return kMaxPorts;
    }

    // After a port left its slot: waits until no cycle that may still see it is running.
    void WaitCycle() {
        const std::uint64_t begun = cycles_begun_.load();
        if (begun == cycles_ended_.load()) return;  // none running now
        if (!WaitBounded([&] { return cycles_ended_.load() >= begun; })) {
            Trace("MIDI driver: a JACK cycle did not end in time");
        }
    }

    // Waits until a cycle that began after this call has ended (none runs once the server is
    // gone).
    void WaitNextCycle() {
        const std::uint64_t begun = cycles_begun_.load();
        if (shut_down_.load() || !active_) return;
        if (!WaitBounded([&] { return cycles_ended_.load() > begun; })) {
            Trace("MIDI driver: a JACK cycle did not end in time");
        }
    }

    std::shared_ptr<JackIn> FindIn(MidiHandle port) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = in_ports_.find(port);
        return it == in_ports_.end() ? nullptr : it->second.port;
    }

    std::shared_ptr<InputPort> Input(MidiHandle port) override {
        auto p = FindIn(port);
        return p ? p->input : nullptr;
    }
    bool HasOutput(MidiHandle port) override { return FindOut(port) != nullptr; }

    std::shared_ptr<JackOut> FindOut(MidiHandle port) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = out_ports_.find(port);
        return it == out_ports_.end() ? nullptr : it->second.port;
    }

    MidiResult Refusal(MidiHandle port) {
        auto p = FindIn(port);
        return p ? kErrorStillPlaying : kErrorInvalHandle;
    }

    // True when the port was an input of ours and is closed now.
    bool InClose(MidiHandle port, bool force) {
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
            Unregister(p->port);
        }
        if (!p->input->Shut()) {
            std::lock_guard<std::mutex> hold(mutex_);
            stuck_.push_back(p->input);
        }
        return true;
    }

    MidiResult Send(MidiHandle port, const unsigned char* bytes, std::size_t n) override {
        auto p = FindOut(port);
        if (!p) return kErrorInvalHandle;
        if (n == 0) return kNoError;
        // While the client is away its ports lead nowhere, as an unconnected port's do.
        if (away_now_.load()) return kNoError;
        std::unique_lock<std::mutex> hold(p->mutex);
        if (p->pace) {
            // The sender waits for the line, as on a slow cable, and for the cycles to take what
            // it handed before (a graph that stalls a moment holds the sender, not old levels);
            // a stop does not wait.
            auto give_up = [&] {
                return p->closing.load() || away_now_.load() || Load(StopRequested) != 0;
            };
            for (;;) {
                WaitForLine(*p->pace, n, hold, p->line_wake, give_up);
                // Not connected yet after the client's return: the ring keeps what it is given
                // until it is, as for any output.
                if (give_up() || p->unlinked.load() ||
                    p->queued_bytes.load() + n <= p->pace->Burst()) {
                    break;
                }
                // The process thread notifies nobody: looked at every millisecond.
                p->line_wake.wait_for(hold, std::chrono::milliseconds(1));
            }
            if (p->closing.load()) return kNoError;
        }
        const auto until = std::chrono::steady_clock::now() + kOutFullWait;
        p->queued_bytes.fetch_add(n);
        while (!p->ring.Push(bytes, n, 0, 0)) {
            const bool away = away_now_.load();
            if (away || shut_down_.load() || std::chrono::steady_clock::now() > until) {
                p->queued_bytes.fetch_sub(n);
                if (away) return kNoError;
                Trace("MIDI driver: JACK takes no output; a message was dropped");
                return kErrorNotReady;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (p->pace) p->pace->Handed(n, LineClock::now());
        return kNoError;
    }

    // The console's output is paced when its device is a bridge's port for a DIN line; the
    // sequencer is asked only for a bridge's port. Said once, at the open.
    static void JudgePace(JackOut& p) {
        const bool bridged = ParseBridgedPortName(p.device).bridged;
        const PaceJudgement j = JudgeJackPort(
            p.device, bridged ? ListSequencerPortsOnce() : std::vector<SequencerPortInfo>{});
        if (j.paced) p.pace.emplace();
        Trace(PaceTraceLine(p.role, p.device, j));
    }

    static int OnBufferSize(jack_nframes_t frames, void* self) {
        auto* d = static_cast<JackDriver*>(self);
        const jack_nframes_t rate = std::max<jack_nframes_t>(1, jack_get_sample_rate(d->client_));
        // A quarter of the period: the longest the cycle waits for the core's answer.
        d->answer_wait_ns_.store(static_cast<std::int64_t>(frames) * 250000000 / rate);
        return 0;
    }

    static void OnShutdown(void* self) {
        auto* d = static_cast<JackDriver*>(self);
        d->shut_down_ = true;
        d->changed_ = true;
    }
    // A cycle overran: the server may have lost MIDI on its way to us. Reported to each input
    // by the next cycle, which alone may touch the ports.
    static int OnXRun(void* self) {
        static_cast<JackDriver*>(self)->xrun_.store(true);
        return 0;
    }
    static void OnPortRegistration(jack_port_id_t, int, void* self) {
        static_cast<JackDriver*>(self)->changed_ = true;
    }
    static void OnPortConnect(jack_port_id_t, jack_port_id_t, int, void* self) {
        static_cast<JackDriver*>(self)->changed_ = true;
    }

    // The server's real-time thread, once per cycle.
    static int Process(jack_nframes_t frames, void* self) {
        auto* d = static_cast<JackDriver*>(self);
        d->cycles_begun_.fetch_add(1);
        d->Cycle(frames);
        d->cycles_ended_.fetch_add(1);
        return 0;
    }

    void Cycle(jack_nframes_t frames) {
        // 1. Input to the delivery threads, after a gap when the server lost a cycle's MIDI.
        const bool after_xrun = xrun_.load(std::memory_order_relaxed) && xrun_.exchange(false);
        std::array<InputPort*, kMaxPorts> fed{};
        std::array<std::uint64_t, kMaxPorts> queued{};
        std::size_t n_fed = 0;
        jack_nframes_t last_frame = 0;
        for (auto& slot : ins_) {
            JackIn* in = slot.load();
            if (in == nullptr) continue;
            if (after_xrun) in->input->MarkGap();
            void* buffer = jack_port_get_buffer(in->port, frames);
            const jack_nframes_t events = jack_midi_get_event_count(buffer);
            bool any = false;
            for (jack_nframes_t i = 0; i < events; ++i) {
                jack_midi_event_t e;
                if (jack_midi_event_get(&e, buffer, i) != 0) continue;
                if (in->input->Receive(e.buffer, e.size)) {
                    any = true;
                    last_frame = std::max(last_frame, e.time);
                }
            }
            if (any) {
                fed[n_fed] = in->input.get();
                queued[n_fed++] = in->input->Queued();
            }
        }

        // 2. Wait, bounded, for the core to take it and answer.
        if (n_fed > 0) {
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::nanoseconds(answer_wait_ns_.load());
            auto delivered = [&] {
                for (std::size_t i = 0; i < n_fed; ++i)
                    if (fed[i]->Delivered() < queued[i]) return false;
                return true;
            };
            std::uint64_t posted = 0;
            bool have_posted = false;
            for (;;) {
                const std::uint32_t mark = CoreProgressMark();
                if (!have_posted && delivered()) {
                    // Everything the input made the core ask for is counted by now.
                    posted = CoreRequestsPosted();
                    have_posted = true;
                }
                if (have_posted && CoreRequestsHandled() >= posted) break;
                if (!WaitCoreProgress(mark, until - std::chrono::steady_clock::now())) {
                    if (std::chrono::steady_clock::now() >= until) break;
                }
            }
        }

        // 3. Output, as much as fits this cycle.
        for (auto& slot : outs_) {
            JackOut* out = slot.load();
            if (out == nullptr) continue;
            void* buffer = jack_port_get_buffer(out->port, frames);
            jack_midi_clear_buffer(buffer);
            if (out->closing.load() || out->unlinked.load()) continue;
            bool wrote = false;
            const bool paced = out->pace.has_value();
            const auto now = paced ? LineClock::now() : LineClock::time_point{};
            for (std::size_t events = 0; events < kMaxOutEventsPerCycle; ++events) {
                const std::size_t n = out->ring.FrontLength();
                if (n == 0) break;
                // The rest waits for the line, in the cycles to come.
                if (paced && out->cycle_line.WaitBefore(n, now) > LineClock::duration::zero()) {
                    break;
                }
                if (n > jack_midi_max_event_size(buffer)) {
                    if (wrote) break;  // the next cycle has room
                    out->ring.Skip();  // no cycle ever has: drop it
                    out->queued_bytes.fetch_sub(n);
                    out->dropped.fetch_add(1);
                    continue;
                }
                jack_midi_data_t* at = jack_midi_event_reserve(buffer, last_frame, n);
                if (at == nullptr) break;
                out->ring.PopInto(at);
                out->queued_bytes.fetch_sub(n);
                if (paced) out->cycle_line.Handed(n, now);
                wrote = true;
            }
        }
    }

    std::mutex mutex_;  // the client, the port tables, next_role_, the client's watch below
    jack_client_t* client_ = nullptr;
    bool active_ = false;
    // The client's watch (under mutex_): ports kept while the client is away; the loss said
    // once until the client runs again; the cycles last seen to run, and when.
    bool away_ = false;
    std::atomic<bool> away_now_{false};  // away_, for senders
    bool said_loss_ = false;
    bool stalled_ = false;
    bool returned_ = false;  // opened again since the news was last taken
    SteadyClock::time_point last_attempt_{};
    SteadyClock::time_point back_at_{};
    SteadyClock::time_point last_connect_try_{};
    SteadyClock::time_point cycles_seen_at_{};
    std::uint64_t cycles_seen_ = 0;
    std::uint64_t cycles_at_return_ = 0;
    std::atomic<bool> shut_down_{false};
    std::atomic<bool> changed_{false};  // set by the server's notifications, taken as news
    std::atomic<bool> xrun_{false};     // set by the server's overrun notice, taken by a cycle
    std::string next_role_;
    std::map<MidiHandle, Entry<JackIn>> in_ports_;
    std::map<MidiHandle, Entry<JackOut>> out_ports_;
    std::vector<std::shared_ptr<InputPort>> stuck_;
    MidiHandle next_handle_;

    // What the process thread sees, without a lock.
    std::array<std::atomic<JackIn*>, kMaxPorts> ins_{};
    std::array<std::atomic<JackOut*>, kMaxPorts> outs_{};
    std::atomic<std::int64_t> answer_wait_ns_{1333333};
    std::atomic<std::uint64_t> cycles_begun_{0};
    std::atomic<std::uint64_t> cycles_ended_{0};
};

}  // namespace

std::unique_ptr<MidiDriver> MakeJackDriver(MidiHandle first_handle) {
    return std::make_unique<JackDriver>(first_handle);
}

}  // namespace surfmix::midi
