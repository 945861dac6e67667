// The JACK layer's client: its life from the first open to the last close. Rules:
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
//
// Whoever takes the news (the main loop's device watch) does that work; the server's
// notification thread only raises flags.
#include <pthread.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "core/trace.h"
#include "drivers/jack/jack_driver.h"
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

void SilentJack(const char*) {}

}  // namespace

JackDriver::JackDriver(MidiHandle first_handle) : next_handle_(first_handle) {
    // libjack prints to stderr when no server runs; that is a normal state here.
    jack_set_error_function(&SilentJack);
    jack_set_info_function(&SilentJack);
    // The driver is made before the program starts any thread.
    AskPipeWireForShortCycles();
}

JackDriver::~JackDriver() {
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

// Told by the server's notification thread, which only raises the flag; the work is done
// by whoever takes the news. Without a live client nothing is told: kUnknown. Taking the
// news is also when the layer looks at its own client: gone or stuck, it is let go, and
// opened again at most once a second.
DeviceNews JackDriver::TakeDeviceNews() {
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
bool JackDriver::PortHeld(MidiHandle port) {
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

// The one client, made at the first listing or opening and kept. One the server shut down
// lists nothing: it is let go here if the news has not been taken yet, and opened again at
// the watch's pace; with ports kept only by TakeDeviceNews, which brings them back with it.
// Under mutex_.
bool JackDriver::EnsureClient() {
    if (client_ != nullptr && !shut_down_.load()) return true;
    if (client_ != nullptr) LoseServer();
    if (!away_) return OpenClient();  // never opened yet (no server at the start)
    const auto now = SteadyClock::now();
    if (HasPorts() || now - last_attempt_ < kReopenInterval) return false;
    last_attempt_ = now;
    return ReopenClient(now);
}

// The server shut the client down or went away: let go, said once. Under mutex_.
void JackDriver::LoseServer() {
    const bool held = HasPorts();
    LetClientGo();
    SayLoss(held ? "MIDI: JACK server lost; the bridge's ports wait for its return"
                 : "MIDI: JACK server lost; the bridge's client opens again once it is back");
}

// Opens the client and sets its callbacks; not active yet. Under mutex_.
bool JackDriver::OpenClient() {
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

bool JackDriver::InGrace(SteadyClock::time_point now) const {
    return back_at_ != SteadyClock::time_point{} && now - back_at_ < kReturnGrace;
}

void JackDriver::SayLoss(const std::string& line) {
    if (said_loss_) return;
    said_loss_ = true;
    Trace(line);
}

// True when the active client's cycles have not run for kStallLimit (kStallRetry once said)
// since they were last seen to. Under mutex_.
bool JackDriver::CyclesStuck(SteadyClock::time_point now) {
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
void JackDriver::LetClientGo() {
    for (auto& slot : ins_)
        slot.store(nullptr);
    for (auto& slot : outs_)
        slot.store(nullptr);
    if (client_ != nullptr) {
        if (!shut_down_.load()) jack_deactivate(client_);
        jack_client_close(client_);
    }
    client_ = nullptr;
    parked_.clear();  // gone with the client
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
bool JackDriver::ReopenClient(SteadyClock::time_point now) {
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

void JackDriver::OnShutdown(void* self) {
    auto* d = static_cast<JackDriver*>(self);
    d->shut_down_ = true;
    d->changed_ = true;
}

void JackDriver::OnPortRegistration(jack_port_id_t, int, void* self) {
    static_cast<JackDriver*>(self)->changed_ = true;
}

void JackDriver::OnPortConnect(jack_port_id_t, jack_port_id_t, int, void* self) {
    static_cast<JackDriver*>(self)->changed_ = true;
}

std::unique_ptr<MidiDriver> MakeJackDriver(MidiHandle first_handle) {
    return std::make_unique<JackDriver>(first_handle);
}

}  // namespace surfmix::midi
