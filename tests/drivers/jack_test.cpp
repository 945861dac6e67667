// The real Linux device layer against a JACK server: peer clients stand for the control surface
// and the virtual cable to the console, and MIDI goes through the whole bridge.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "core/trace.h"
#include "drivers/device_platform.h"
#include "midi/discovery.h"
#include "midi/ports.h"
#include "translate/dispatcher.h"
#include "translate/encoders.h"
#include "translate/event_queue.h"
#include "translate/midi_in.h"
#include "ui/ui_script.h"

// libjack's lock-free ring buffer orders its reads and writes with barriers that the thread
// sanitizer cannot see (the library is not instrumented).
extern "C" const char* __tsan_default_suppressions() {
    return "race:libjack.so\n";
}

// PipeWire's JACK library returns from a connect before the server has made the link; a dummy
// jackd has it in place at once. While this is set, the bridge's connects behave as PipeWire's:
// the link is made 30 ms after the call returned.
namespace {
std::atomic<bool> g_slow_links{false};
std::mutex g_slow_links_mutex;
std::vector<std::thread> g_slow_links_made;
using JackConnect = int (*)(jack_client_t*, const char*, const char*);
JackConnect RealJackConnect() {
    static const auto real = reinterpret_cast<JackConnect>(dlsym(RTLD_NEXT, "jack_connect"));
    return real;
}
// Waits until every link put off has been made.
void JoinSlowLinks() {
    std::lock_guard<std::mutex> hold(g_slow_links_mutex);
    for (auto& t : g_slow_links_made)
        t.join();
    g_slow_links_made.clear();
}
}  // namespace

extern "C" int jack_connect(jack_client_t* client, const char* source, const char* sink) {
    if (!g_slow_links.load()) return RealJackConnect()(client, source, sink);
    std::lock_guard<std::mutex> hold(g_slow_links_mutex);
    g_slow_links_made.emplace_back([client, a = std::string(source), b = std::string(sink)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        RealJackConnect()(client, a.c_str(), b.c_str());
    });
    return 0;
}

namespace surfmix::midi {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One JACK client with one MIDI port: a source plays what the test queues, a sink records what
// it receives.
class Peer {
  public:
    static constexpr jack_nframes_t kPerCycle = 32;  // messages a source writes per cycle at most

    Peer(const char* client, const char* port, bool source) : source_(source) {
        client_ = jack_client_open(client, JackNoStartServer, nullptr);
        if (client_ == nullptr) return;
        port_ = jack_port_register(client_, port, JACK_DEFAULT_MIDI_TYPE,
                                   source ? JackPortIsOutput : JackPortIsInput, 0);
        jack_set_process_callback(client_, &Peer::Process, this);
        jack_activate(client_);
    }
    ~Peer() {
        if (client_ != nullptr) jack_client_close(client_);
    }
    bool ok() const { return client_ != nullptr && port_ != nullptr; }

    void Send(Bytes message) {
        std::lock_guard<std::mutex> hold(mutex_);
        pending_.push_back(std::move(message));
    }
    void Send(const std::vector<Bytes>& messages) {
        std::lock_guard<std::mutex> hold(mutex_);
        pending_.insert(pending_.end(), messages.begin(), messages.end());
    }

    size_t Count() {
        std::lock_guard<std::mutex> hold(mutex_);
        return received_.size();
    }

    // Forgets what has arrived so far.
    void Clear() {
        std::lock_guard<std::mutex> hold(mutex_);
        received_.clear();
    }

    // Waits until at least `count` messages have arrived; returns what arrived.
    std::vector<Bytes> WaitFor(size_t count, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(mutex_);
                if (received_.size() >= count || std::chrono::steady_clock::now() > until) {
                    return received_;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

  private:
    static int Process(jack_nframes_t frames, void* self) {
        auto* p = static_cast<Peer*>(self);
        void* buffer = jack_port_get_buffer(p->port_, frames);
        // Never blocks the process thread: a busy test thread just means the next cycle.
        std::unique_lock<std::mutex> hold(p->mutex_, std::try_to_lock);
        if (p->source_) {
            jack_midi_clear_buffer(buffer);
            if (!hold.owns_lock()) return 0;
            // A few per cycle, like a real device; what does not fit waits for the next cycle.
            jack_nframes_t t = 0;
            while (p->next_ < p->pending_.size() && t < kPerCycle && t < frames) {
                const Bytes& m = p->pending_[p->next_];
                if (jack_midi_event_write(buffer, t++, m.data(), m.size()) != 0) break;
                ++p->next_;
            }
            if (p->next_ == p->pending_.size()) {
                p->pending_.clear();
                p->next_ = 0;
            }
        } else {
            if (!hold.owns_lock()) return 0;
            jack_nframes_t n = jack_midi_get_event_count(buffer);
            for (jack_nframes_t i = 0; i < n; ++i) {
                jack_midi_event_t e;
                if (jack_midi_event_get(&e, buffer, i) == 0) {
                    p->received_.emplace_back(e.buffer, e.buffer + e.size);
                }
            }
        }
        return 0;
    }

    bool source_;
    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    std::mutex mutex_;
    std::vector<Bytes> pending_;
    size_t next_ = 0;  // first of pending_ not yet written
    std::vector<Bytes> received_;
};

// A client without ports that watches the server: xruns, and which clients of the bridge exist.
class Watcher {
  public:
    Watcher() {
        client_ = jack_client_open("surfmix-watch", JackNoStartServer, nullptr);
        if (client_ == nullptr) return;
        jack_set_xrun_callback(client_, &Watcher::OnXrun, this);
        jack_activate(client_);
    }
    ~Watcher() {
        if (client_ != nullptr) jack_client_close(client_);
    }
    bool ok() const { return client_ != nullptr; }
    int xruns() const { return xruns_.load(); }

    // The MIDI ports of a client, by full name, each with the ports it is connected to.
    std::map<std::string, std::vector<std::string>> PortsOf(const std::string& client) {
        std::map<std::string, std::vector<std::string>> ports;
        const char** names =
            jack_get_ports(client_, ("^" + client + ":").c_str(), JACK_DEFAULT_MIDI_TYPE, 0);
        for (const char** n = names; n != nullptr && *n != nullptr; ++n) {
            auto& peers = ports[*n];
            const char** c = jack_port_get_all_connections(client_, jack_port_by_name(client_, *n));
            for (const char** k = c; k != nullptr && *k != nullptr; ++k)
                peers.emplace_back(*k);
            if (c != nullptr) jack_free(c);
        }
        if (names != nullptr) jack_free(names);
        return ports;
    }

    // The bridge's clients, named "Surfmix", "Surfmix-01", ... by the server.
    int BridgeClients() {
        int n = 0;
        for (int i = 0; i < 40; ++i) {
            char name[32];
            if (i == 0) {
                std::snprintf(name, sizeof name, "Surfmix");
            } else {
                std::snprintf(name, sizeof name, "Surfmix-%02d", i);
            }
            if (char* uuid = jack_get_uuid_for_client_name(client_, name)) {
                ++n;
                jack_free(uuid);
            }
        }
        return n;
    }

    // Waits until BridgeClients() equals `count`; returns the last figure seen.
    int WaitForBridgeClients(int count, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        int n = BridgeClients();
        while (n != count && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            n = BridgeClients();
        }
        return n;
    }

  private:
    static int OnXrun(void* self) {
        static_cast<Watcher*>(self)->xruns_.fetch_add(1);
        return 0;
    }
    jack_client_t* client_ = nullptr;
    std::atomic<int> xruns_{0};
};

std::vector<std::string> InNames(MidiDriver& driver) {
    std::vector<std::string> names;
    const unsigned n = driver.InCount();
    for (unsigned i = 0; i < n; ++i)
        names.push_back(driver.InName(static_cast<int>(i)));
    return names;
}

int IndexOf(const std::vector<std::string>& names, const std::string& name) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<int>(i);
    return -1;
}

void ResetCore() {
    ResetSharedState();
    ResetPortState();
    ResetEventQueue();
    ResetMidiInState();
    ResetDispatcherState();
    ResetMscSender();
}

size_t QueuedEvents() {
    std::lock_guard<std::recursive_mutex> hold(QueueLock);
    return EventQueue.size();
}

TEST(JackBridge, SurfaceAndConsoleTalkThroughTheRealLayer) {
    // The surface and the virtual cable under the names the bridge looks for.
    Peer surface_out("BCF2000", "out", true);            // what the surface sends
    Peer surface_in("BCF2000", "in", false);             // what reaches the motor faders
    Peer console_out("In From MIDI Yoke", "  2", true);  // the console's MSC output
    Peer console_in("Out To MIDI Yoke", "  1", false);   // what reaches the console
    ASSERT_TRUE(surface_out.ok() && surface_in.ok() && console_out.ok() && console_in.ok())
        << "no JACK server running";

    ResetCore();
    ConsoleInName = "In From MIDI Yoke:  2";
    ConsoleOutName = "Out To MIDI Yoke:  1";
    auto driver = MakeLinuxMidiDriver();
    SetDriver(driver.get());
    ui::ScriptedToolkit ui;
    ui::SetUi(&ui);

    // A JACK client named twice becomes "BCF2000-01": the surface prefix still holds.
    int out = -9, in = -9;
    EXPECT_EQ(FindSurfacePorts(out, in), kFoundBoth);
    EXPECT_EQ(MidiInName(in).rfind("BCF2000", 0), 0u) << MidiInName(in);
    EXPECT_EQ(MidiOutName(out).rfind("BCF2000", 0), 0u) << MidiOutName(out);
    EXPECT_EQ(FindConsolePorts(out, in), kFoundBoth);
    EXPECT_EQ(MidiInName(in), "In From MIDI Yoke:  2");
    EXPECT_EQ(MidiOutName(out), "Out To MIDI Yoke:  1");

    ASSERT_TRUE(OpenMidiPorts(MidiInProc));
    EXPECT_TRUE(ui.Messages().empty());
    EXPECT_TRUE(ui.Windows().empty());

    // In the graph: one client with four ports named for their roles, each connected to the
    // device chosen.
    Watcher watcher;
    ASSERT_TRUE(watcher.ok());
    EXPECT_EQ(watcher.BridgeClients(), 1);
    using Ports = std::map<std::string, std::vector<std::string>>;
    EXPECT_EQ(watcher.PortsOf("Surfmix"), (Ports{{"Surfmix:console in", {"In From MIDI Yoke:  2"}},
                                                 {"Surfmix:console out", {"Out To MIDI Yoke:  1"}},
                                                 {"Surfmix:surface in", {"BCF2000:out"}},
                                                 {"Surfmix:surface out", {"BCF2000-01:in"}}}));

    std::thread dispatcher(DispatcherThread, 0);
    struct Shutdown {
        std::thread& dispatcher;
        ~Shutdown() {
            Store(StopRequested, 1);
            QueueSignal.Release();
            dispatcher.join();
            CloseMidiPorts();
            SetDriver(nullptr);
        }
    } shutdown{dispatcher};

    // A note from the surface goes out towards the console as it came. Sent again when it does
    // not arrive: under ThreadSanitizer the first message this program sends through JACK can
    // be lost (its first cycle with work overruns the deadline, and the server drops
    // what that cycle wrote); later ones arrive.
    std::vector<Bytes> note;
    for (int attempt = 0; attempt < 5 && note.empty(); ++attempt) {
        surface_out.Send({0x90, 60, 100});
        note = console_in.WaitFor(1, std::chrono::milliseconds(500));
    }
    ASSERT_FALSE(note.empty());
    EXPECT_EQ(note[0], (Bytes{0x90, 60, 100}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a resent note may follow
    console_in.Clear();

    // Surface fader 3 to raw 8192: an MSC SET for executor 3 of page 1 at 8192.
    surface_out.Send({0xB0, 99, 0});
    surface_out.Send({0xB0, 98, 3});
    surface_out.Send({0xB0, 6, 8192 >> 7});
    surface_out.Send({0xB0, 38, 8192 & 0x7F});
    auto to_console = console_in.WaitFor(1, std::chrono::seconds(5));
    ASSERT_EQ(to_console.size(), 1u);
    EXPECT_EQ(to_console[0],
              (Bytes{0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x03, 0x01, 0x00, 0x40, 0xF7}));

    auto bytes = [](std::uint32_t m) {
        return Bytes{std::uint8_t(m), std::uint8_t(m >> 8), std::uint8_t(m >> 16)};
    };
    // The console's own SET for executor 4 right after the operator moved its fader: only the
    // coarse message reaches the surface, the motor-fader move is held back.
    const Bytes set4{0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x03, 0x01, 0x00, 0x20, 0xF7};
    console_out.Send(set4);
    auto to_surface = surface_in.WaitFor(1, std::chrono::seconds(5));
    ASSERT_EQ(to_surface.size(), 1u);
    EXPECT_EQ(to_surface[0], bytes(EncodeCoarse(3, 4096)));
    EXPECT_EQ(Load(FaderStore[3]), 4096);

    // When the hold-off ends the motor is shown the level held back; after it the same SET
    // moves the motor fader at once: NRPN, then coarse.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    console_out.Send(set4);
    to_surface = surface_in.WaitFor(10, std::chrono::seconds(5));
    ASSERT_EQ(to_surface.size(), 10u);
    auto nrpn = EncodeSurfaceNrpn(3, 4096);
    ASSERT_TRUE(nrpn.has_value());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(to_surface[i + 1], bytes((*nrpn)[i])) << i;
        EXPECT_EQ(to_surface[i + 5], bytes((*nrpn)[i])) << i;
    }
    EXPECT_EQ(to_surface[9], bytes(EncodeCoarse(3, 4096)));

    // SysEx cannot swallow input. From the surface: an unterminated SysEx, then a note; a SysEx
    // split over two events with a clock byte between, then a note. Each note goes through.
    console_in.Clear();
    surface_out.Send({0xF0, 0x01, 0x02});
    surface_out.Send({0x90, 61, 100});
    surface_out.Send({0xF0, 0x7D, 0x01});
    surface_out.Send(Bytes{0xF8});
    surface_out.Send({0x02, 0xF7});
    surface_out.Send({0x90, 62, 100});
    auto notes = console_in.WaitFor(2, std::chrono::seconds(5));
    EXPECT_EQ(notes, (std::vector<Bytes>{{0x90, 61, 100}, {0x90, 62, 100}}));

    // From the console: an unterminated SysEx, then a SET split over two events; the SET still
    // counts (its coarse message reaches the surface), and a note after it is sent back out.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the hold-off
    surface_in.Clear();
    console_in.Clear();
    console_out.Send({0xF0, 0x7F, 0x7F, 0x02});
    console_out.Send({0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06});
    console_out.Send({0x07, 0x01, 0x00, 0x30, 0xF7});
    console_out.Send({0x80, 63, 0});
    to_surface = surface_in.WaitFor(5, std::chrono::seconds(5));
    ASSERT_EQ(to_surface.size(), 5u);  // motor fader NRPN, then coarse
    EXPECT_EQ(to_surface[4], bytes(EncodeCoarse(7, 6144)));
    EXPECT_EQ(Load(FaderStore[7]), 6144);
    EXPECT_EQ(console_in.WaitFor(1, std::chrono::seconds(5)), (std::vector<Bytes>{{0x80, 63, 0}}));
}

// The core is slow now and then: here QueueLock is held for long, so every post waits behind it.
// The layer must not make the JACK server wait for that, and must lose no input meanwhile.
TEST(JackBridge, BurstWhileTheCoreHoldsTheQueueArrivesWholeAndInOrder) {
#if defined(__SANITIZE_THREAD__)
    // Under this sanitizer's slowdown the JACK clients overrun their cycles for tens of cycles at
    // a time, and the server drops what those cycles carried: no loss could be told from the
    // layer's. The layer's threads are checked here by the other cases.
    GTEST_SKIP() << "real-time losses under ThreadSanitizer are the server's";
#endif
    Watcher watcher;
    Peer surface_out("BCF2000", "out", true);
    ASSERT_TRUE(watcher.ok() && surface_out.ok()) << "no JACK server running";
    ResetCore();
    auto driver = MakeLinuxMidiDriver();
    SetDriver(driver.get());

    const int index = IndexOf(InNames(*driver), "BCF2000:out");
    ASSERT_GE(index, 0);
    MidiHandle port = 0;
    ASSERT_EQ(driver->InOpen(&port, index, &MidiInProc, 0), kNoError);
    SurfaceIn = port;
    ASSERT_EQ(driver->InStart(port), kNoError);

    // 2,000 fader moves over 8 faders, each level above the last.
    constexpr int kMoves = 2000;
    std::vector<Bytes> burst;
    for (int i = 0; i < kMoves; ++i) {
        const int raw = 1000 + 7 * i;
        const auto channel = static_cast<std::uint8_t>(0xB0 | (i % 3));
        burst.push_back({channel, 99, 0});
        burst.push_back({channel, 98, static_cast<std::uint8_t>(i % 8)});
        burst.push_back({channel, 6, static_cast<std::uint8_t>(raw >> 7)});
        burst.push_back({channel, 38, static_cast<std::uint8_t>(raw & 0x7F)});
    }
    const int xruns_before = watcher.xruns();
    surface_out.Send(burst);

    // Part way through, the core stays busy for 200 ms.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (QueuedEvents() < kMoves / 5 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        std::lock_guard<std::recursive_mutex> busy(QueueLock);
        EXPECT_LT(EventQueue.size(), static_cast<size_t>(kMoves)) << "burst over before the hold";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Until all are in, or nothing more came for a second.
    size_t arrived = 0;
    auto last_growth = std::chrono::steady_clock::now();
    while (arrived < kMoves &&
           std::chrono::steady_clock::now() - last_growth < std::chrono::seconds(1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const size_t n = QueuedEvents();
        if (n != arrived) last_growth = std::chrono::steady_clock::now();
        arrived = n;
    }
    const int xruns = watcher.xruns() - xruns_before;
    RecordProperty("xruns", xruns);

    EXPECT_EQ(driver->InStop(port), kNoError);
    EXPECT_EQ(driver->InReset(port), kNoError);
    EXPECT_EQ(driver->InClose(port), kNoError);
    SurfaceIn = 0;
    SetDriver(nullptr);

    // Each move is known by its level; they must come in the order sent.
    std::map<int, int> move_of_level;
    for (int i = 0; i < kMoves; ++i)
        move_of_level[ScaleFaderLevel(1000 + 7 * i, 1000, 15383, 14383)] = i;
    int previous = -1, lost = 0, longest_gap = 0;
    auto gap_to = [&](int next) {
        lost += next - previous - 1;
        longest_gap = std::max(longest_gap, next - previous - 1);
    };
    std::lock_guard<std::recursive_mutex> hold(QueueLock);
    for (const ControlEvent& e : EventQueue) {
        auto it = move_of_level.find(e.MscValue);
        ASSERT_TRUE(e.MscRequested == 1 && it != move_of_level.end()) << e.MscValue;
        const int i = it->second;
        ASSERT_GT(i, previous) << "out of order";
        ASSERT_EQ(e.MscFader, i % 8 + 1) << i;
        gap_to(i);
        previous = i;
    }
    gap_to(kMoves);
    // Nothing lost, but for cycles that the server itself gave up: one without real-time
    // scheduling on a busy machine does so now and then, and drops that cycle's MIDI with it. A
    // process thread held up by the core would show as a run of lost cycles as long as the hold.
    constexpr int kMovesPerCycle = Peer::kPerCycle / 4;
    EXPECT_LE(lost, xruns * kMovesPerCycle) << lost << " moves lost, " << xruns << " xruns";
    EXPECT_LE(longest_gap, 5 * kMovesPerCycle) << "moves lost in a row";
}

// Devices are listed through the bridge's one client, whose own ports are never offered; the
// client leaves the graph with the driver.
TEST(JackBridge, ListingsGoThroughTheOneClientAndNeverOfferOwnPorts) {
    Watcher watcher;
    Peer surface_out("BCF2000", "out", true);
    Peer surface_in("BCF2000", "in", false);
    ASSERT_TRUE(watcher.ok() && surface_out.ok() && surface_in.ok()) << "no JACK server running";
    ResetCore();
    {
        auto driver = MakeLinuxMidiDriver();
        const auto names = InNames(*driver);
        EXPECT_EQ(watcher.BridgeClients(), 1);
        const int index = IndexOf(names, "BCF2000:out");
        ASSERT_GE(index, 0);
        MidiHandle port = 0;
        driver->SetNextPortRole("surface in");
        ASSERT_EQ(driver->InOpen(&port, index, &MidiInProc, 0), kNoError);
        MidiHandle out = 0;
        ASSERT_EQ(driver->OutOpen(&out, 0), kNoError);
        EXPECT_EQ(watcher.BridgeClients(), 1);
        EXPECT_EQ(watcher.PortsOf("Surfmix").size(), 2u);

        // Listed afresh, without the bridge's own open ports and in the same order.
        EXPECT_EQ(InNames(*driver), names);
        for (unsigned i = 0; i < driver->OutCount(); ++i)
            EXPECT_NE(driver->OutName(static_cast<int>(i)).rfind("Surfmix", 0), 0u);
        EXPECT_EQ(driver->OutName(kMidiMapper), driver->OutName(0));
        EXPECT_EQ(driver->InName(static_cast<int>(names.size())), "");
        EXPECT_EQ(driver->InClose(port), kNoError);
        EXPECT_EQ(driver->OutClose(out), kNoError);
        // Closed, they lead nowhere. They are kept until the client closes (a port taken out
        // of a running client crashes libjack's notification thread now and then), and the
        // next port opened under the name takes it again.
        auto ports = watcher.PortsOf("Surfmix");
        EXPECT_EQ(ports.size(), 2u);
        for (const auto& [name, connections] : ports)
            EXPECT_TRUE(connections.empty()) << name;
        driver->SetNextPortRole("surface in");
        ASSERT_EQ(driver->InOpen(&port, index, &MidiInProc, 0), kNoError);
        ports = watcher.PortsOf("Surfmix");
        EXPECT_EQ(ports.size(), 2u);
        EXPECT_EQ(ports["Surfmix:surface in"], std::vector<std::string>{"BCF2000:out"});
        EXPECT_EQ(InNames(*driver), names);
        EXPECT_EQ(driver->InClose(port), kNoError);
    }
    EXPECT_EQ(watcher.BridgeClients(), 0);
}

// An output closed just after a cycle wrote its last message: JACK would go on delivering the
// buffer as last written until the port is gone, so the message would arrive again. Closed at
// once after the arrival, many times over, to meet that window.
TEST(JackBridge, AClosedOutputsLastMessageArrivesOnce) {
    Peer device("Console", "in", false);
    ASSERT_TRUE(device.ok()) << "no JACK server running";
    ResetCore();
    auto driver = MakeLinuxMidiDriver();
    int index = -1;
    for (unsigned i = 0; i < driver->OutCount(); ++i)
        if (driver->OutName(static_cast<int>(i)) == "Console:in") index = static_cast<int>(i);
    ASSERT_GE(index, 0);
    int arrived = 0, repeated = 0;
    for (int round = 0; round < 40; ++round) {
        MidiHandle out = 0;
        ASSERT_EQ(driver->OutOpen(&out, index), kNoError);
        device.Clear();
        ASSERT_EQ(driver->OutShortMsg(out, 0x90 | 60 << 8 | (round + 1) << 16), kNoError);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (device.Count() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        ASSERT_EQ(driver->OutClose(out), kNoError);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a few cycles
        const size_t n = device.Count();
        // The sink skips a cycle when this thread holds its lock: a message can be missed,
        // never counted twice.
        if (n >= 1) ++arrived;
        if (n > 1) ++repeated;
    }
    EXPECT_GT(arrived, 30);
    EXPECT_EQ(repeated, 0);
}

// What the device watch relies on: the server's notifications become news, and a port whose
// device left is dead, even once a device of that name is back, until it is opened again.
TEST(JackBridge, ADeviceLeavingIsNewsAndItsPortStaysDeadUntilOpenedAgain) {
    auto surface = std::make_unique<Peer>("BCF2000", "out", true);
    ASSERT_TRUE(surface->ok()) << "no JACK server running";
    ResetCore();
    auto driver = MakeJackDriver(0x100000);
    auto settle = [&] {
        // Our own port's registration is news too: wait until the server has said all it will.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return driver->TakeDeviceNews();
    };
    auto news_within = [&](std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (driver->TakeDeviceNews() == DeviceNews::kChanged) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    const int index = IndexOf(InNames(*driver), "BCF2000:out");
    ASSERT_GE(index, 0);
    MidiHandle port = 0;
    ASSERT_EQ(driver->InOpen(&port, index, &MidiInProc, 0), kNoError);
    settle();
    EXPECT_EQ(driver->TakeDeviceNews(), DeviceNews::kNone);
    EXPECT_TRUE(driver->PortAlive(port));

    surface.reset();
    EXPECT_TRUE(news_within(std::chrono::seconds(2)));
    EXPECT_FALSE(driver->PortAlive(port));
    surface = std::make_unique<Peer>("BCF2000", "out", true);
    ASSERT_TRUE(surface->ok());
    EXPECT_TRUE(news_within(std::chrono::seconds(2)));
    EXPECT_GE(IndexOf(InNames(*driver), "BCF2000:out"), 0);
    EXPECT_FALSE(driver->PortAlive(port)) << "a port left unconnected passes for alive";

    EXPECT_EQ(driver->InClose(port), kNoError);
    ASSERT_EQ(driver->InOpen(&port, IndexOf(InNames(*driver), "BCF2000:out"), &MidiInProc, 0),
              kNoError);
    EXPECT_TRUE(driver->PortAlive(port));
    EXPECT_EQ(driver->InClose(port), kNoError);
}

// Every connection made or broken, in the order the server reports them. JACK runs a loop's
// connection that closed it (made while the rest of the loop stood) a period late, for as long
// as that connection stays.
class ConnectionLog {
  public:
    ConnectionLog() {
        client_ = jack_client_open("surfmix-connections", JackNoStartServer, nullptr);
        if (client_ == nullptr) return;
        jack_set_port_connect_callback(client_, &ConnectionLog::OnConnect, this);
        jack_activate(client_);
    }
    ~ConnectionLog() {
        if (client_ != nullptr) jack_client_close(client_);
    }
    bool ok() const { return client_ != nullptr; }

    // Whether `other` stood when `link` was last made; nullopt when `link` was never made.
    std::optional<bool> StoodWhenMade(const std::string& link_a, const std::string& link_b,
                                      const std::string& other_a, const std::string& other_b) {
        std::lock_guard<std::mutex> hold(mutex_);
        std::optional<bool> stood;
        bool other = false;
        for (const Event& e : events_) {
            if (e.Joins(other_a, other_b)) other = e.connect;
            if (e.Joins(link_a, link_b) && e.connect) stood = other;
        }
        return stood;
    }
    // The server tells its clients in the order it connects; wait until it has said it all.
    void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

  private:
    struct Event {
        std::string a, b;
        bool connect;
        bool Joins(const std::string& x, const std::string& y) const {
            return (a == x && b == y) || (a == y && b == x);
        }
    };
    static void OnConnect(jack_port_id_t a, jack_port_id_t b, int connect, void* self) {
        auto* log = static_cast<ConnectionLog*>(self);
        jack_port_t* pa = jack_port_by_id(log->client_, a);
        jack_port_t* pb = jack_port_by_id(log->client_, b);
        if (pa == nullptr || pb == nullptr) return;
        std::lock_guard<std::mutex> hold(log->mutex_);
        log->events_.push_back({jack_port_name(pa), jack_port_name(pb), connect != 0});
    }
    jack_client_t* client_ = nullptr;
    std::mutex mutex_;
    std::vector<Event> events_;
};

// A surface and a console each send and receive, so each closes a loop with the bridge. Whatever
// order the ports open in (the port layer's: surface in, surface out, console in, console out),
// the surface's input and the console's output are connected before the console's input and the
// surface's output; and again so when the surface's input is removed by hand and made anew.
TEST(JackBridge, LoopsWithTwoWayPeersAreConnectedInTheHandsOrder) {
    ConnectionLog log;
    Peer surface_out("BCF2000", "out", true);
    Peer surface_in("BCF2000 in", "in", false);
    Peer console_out("Console", "out", true);
    Peer console_in("Console in", "in", false);
    ASSERT_TRUE(log.ok() && surface_out.ok() && surface_in.ok() && console_out.ok() &&
                console_in.ok())
        << "no JACK server running";
    ResetCore();
    auto driver = MakeJackDriver(0x100000);
    auto in_index = [&](const char* name) { return IndexOf(InNames(*driver), name); };
    auto out_index = [&](const char* name) {
        for (unsigned i = 0; i < driver->OutCount(); ++i)
            if (driver->OutName(static_cast<int>(i)) == name) return static_cast<int>(i);
        return -1;
    };
    MidiHandle s_in = 0, s_out = 0, c_in = 0, c_out = 0;
    driver->SetNextPortRole("surface in");
    ASSERT_EQ(driver->InOpen(&s_in, in_index("BCF2000:out"), &MidiInProc, 0), kNoError);
    driver->SetNextPortRole("surface out");
    ASSERT_EQ(driver->OutOpen(&s_out, out_index("BCF2000 in:in")), kNoError);
    driver->SetNextPortRole("console in");
    ASSERT_EQ(driver->InOpen(&c_in, in_index("Console:out"), &MidiInProc, 0), kNoError);
    driver->SetNextPortRole("console out");
    ASSERT_EQ(driver->OutOpen(&c_out, out_index("Console in:in")), kNoError);
    log.Settle();

    // The surface's input and the console's output never close their loops.
    auto expect_hands_order = [&](const char* when) {
        EXPECT_EQ(log.StoodWhenMade("BCF2000:out", "Surfmix:surface in", "Surfmix:surface out",
                                    "BCF2000 in:in"),
                  std::optional<bool>(false))
            << when;
        EXPECT_EQ(log.StoodWhenMade("Surfmix:console out", "Console in:in", "Console:out",
                                    "Surfmix:console in"),
                  std::optional<bool>(false))
            << when;
        for (MidiHandle h : {s_in, s_out, c_in, c_out})
            EXPECT_TRUE(driver->PortAlive(h)) << when;
    };
    expect_hands_order("at start");

    // Removed by hand: the device watch finds the port dead, closes it and opens it again.
    jack_client_t* hand = jack_client_open("surfmix-hand", JackNoStartServer, nullptr);
    ASSERT_NE(hand, nullptr);
    jack_disconnect(hand, "BCF2000:out", "Surfmix:surface in");
    jack_client_close(hand);
    EXPECT_FALSE(driver->PortAlive(s_in));
    EXPECT_EQ(driver->InStop(s_in), kNoError);
    EXPECT_EQ(driver->InClose(s_in), kNoError);
    driver->SetNextPortRole("surface in");
    ASSERT_EQ(driver->InOpen(&s_in, in_index("BCF2000:out"), &MidiInProc, 0), kNoError);
    log.Settle();
    expect_hands_order("after a connection removed by hand is made again");

    for (MidiHandle h : {s_in, c_in})
        EXPECT_EQ(driver->InClose(h), kNoError);
    for (MidiHandle h : {s_out, c_out})
        EXPECT_EQ(driver->OutClose(h), kNoError);
}

// When the surface's input is connected again while its output stands, the output is let go
// and connected again after (the hand's order). What the bridge sends the surface right after
// (a returning surface's restore, in the same pass of the device watch) must reach it, also
// where the server makes a link only after libjack returned from asking for it (PipeWire).
TEST(JackBridge, TheSurfaceHearsWhatIsSentRightAfterItsLoopIsMadeAgain) {
    Peer surface_out("BCF2000", "out", true);
    Peer surface_in("BCF2000 in", "in", false);
    ASSERT_TRUE(surface_out.ok() && surface_in.ok()) << "no JACK server running";
    ResetCore();
    auto driver = MakeJackDriver(0x100000);
    auto out_index = [&](const char* name) {
        for (unsigned i = 0; i < driver->OutCount(); ++i)
            if (driver->OutName(static_cast<int>(i)) == name) return static_cast<int>(i);
        return -1;
    };
    MidiHandle s_in = 0, s_out = 0;
    driver->SetNextPortRole("surface in");
    ASSERT_EQ(driver->InOpen(&s_in, IndexOf(InNames(*driver), "BCF2000:out"), &MidiInProc, 0),
              kNoError);
    driver->SetNextPortRole("surface out");
    ASSERT_EQ(driver->OutOpen(&s_out, out_index("BCF2000 in:in")), kNoError);
    int lost = 0;
    constexpr int kRounds = 3;
    g_slow_links = true;
    for (int round = 0; round < kRounds; ++round) {
        EXPECT_EQ(driver->InClose(s_in), kNoError);
        driver->SetNextPortRole("surface in");
        ASSERT_EQ(driver->InOpen(&s_in, IndexOf(InNames(*driver), "BCF2000:out"), &MidiInProc, 0),
                  kNoError);
        surface_in.Clear();
        const auto note = static_cast<std::uint32_t>(0x90 | 60 << 8 | (round + 1) << 16);
        ASSERT_EQ(driver->OutShortMsg(s_out, note), kNoError);
        if (surface_in.WaitFor(1, std::chrono::seconds(1)).empty()) ++lost;
    }
    g_slow_links = false;
    JoinSlowLinks();
    EXPECT_EQ(lost, 0) << lost << " of " << kRounds
                       << " sent right after the loop was made again were lost";
    EXPECT_EQ(driver->InClose(s_in), kNoError);
    EXPECT_EQ(driver->OutClose(s_out), kNoError);
}

// A peer whose cycle stops returning while `Stick` holds, with an output port: the clients
// connected after it in the graph are held up with it.
class StuckPeer {
  public:
    explicit StuckPeer(const char* client) {
        client_ = jack_client_open(client, JackNoStartServer, nullptr);
        if (client_ == nullptr) return;
        port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client_, &StuckPeer::Process, this);
        jack_activate(client_);
    }
    ~StuckPeer() {
        Release();
        if (client_ != nullptr) jack_client_close(client_);
    }
    bool ok() const { return client_ != nullptr && port_ != nullptr; }
    void Stick() { stuck_ = true; }
    void Release() { stuck_ = false; }

  private:
    static int Process(jack_nframes_t frames, void* self) {
        auto* p = static_cast<StuckPeer*>(self);
        jack_midi_clear_buffer(jack_port_get_buffer(p->port_, frames));
        while (p->stuck_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }
    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    std::atomic<bool> stuck_{false};
};

// A stall: the bridge's client is held up behind a peer stuck in its cycle; the layer lets it go
// and opens it again within one look, its ports connected again at once. It says so as news of
// its own (the device watch restores the surface on it, since no look saw a port held), and what
// the console was sent before the stall was seen reaches it once the client is back.
TEST(JackBridge, AClientOpenedAgainAfterAStallIsNewsAndDeliversWhatWasSentBefore) {
    StuckPeer stuck("Stuck Peer");
    Peer console("Console", "in", false);
    ASSERT_TRUE(stuck.ok() && console.ok()) << "no JACK server running";
    ResetCore();
    auto driver = MakeJackDriver(0x100000);
    int console_index = -1;
    for (unsigned i = 0; i < driver->OutCount(); ++i)
        if (driver->OutName(static_cast<int>(i)) == "Console:in")
            console_index = static_cast<int>(i);
    ASSERT_GE(console_index, 0);
    MidiHandle in = 0, out = 0;
    driver->SetNextPortRole("surface in");
    ASSERT_EQ(driver->InOpen(&in, IndexOf(InNames(*driver), "Stuck Peer:out"), &MidiInProc, 0),
              kNoError);
    driver->SetNextPortRole("console out");
    ASSERT_EQ(driver->OutOpen(&out, console_index), kNoError);
    // The stall ends as the bridge says it: the client opened again runs.
    std::atomic<int> losses{0};
    SetTraceSink([&](const std::string& line) {
        if (line.find("JACK has not run the bridge") == std::string::npos) return;
        ++losses;
        stuck.Release();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    driver->TakeDeviceNews();  // our own ports' news
    ASSERT_EQ(driver->OutShortMsg(out, 0x7F3B90), kNoError);
    EXPECT_EQ(console.WaitFor(1, std::chrono::seconds(1)).size(), 1u);
    console.Clear();

    stuck.Stick();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the cycle under way is over
    const std::vector<std::uint32_t> sent = {0x013C90, 0x023C90, 0x033C90};
    for (std::uint32_t m : sent)
        ASSERT_EQ(driver->OutShortMsg(out, m), kNoError);
    bool returned = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!returned && std::chrono::steady_clock::now() < until) {
        returned = driver->TakeDeviceNews() == DeviceNews::kReturned;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    SetTraceSink(nullptr);
    EXPECT_EQ(losses.load(), 1);
    EXPECT_TRUE(returned) << "the client's return was not news";
    EXPECT_FALSE(driver->PortHeld(out));
    EXPECT_TRUE(driver->PortAlive(out));
    EXPECT_EQ(console.WaitFor(sent.size(), std::chrono::seconds(2)),
              (std::vector<Bytes>{{0x90, 60, 1}, {0x90, 60, 2}, {0x90, 60, 3}}))
        << "what the console was sent before the stall was thrown away";
    EXPECT_EQ(driver->InClose(in), kNoError);
    EXPECT_EQ(driver->OutClose(out), kNoError);
}

// A client with ports named as a bridge from the ALSA sequencer to JACK names a hardware
// device's ports; it plays nothing.
class BridgedDevice {
  public:
    BridgedDevice(const char* client, const std::vector<std::string>& sources,
                  const std::vector<std::string>& sinks) {
        client_ = jack_client_open(
            client, static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), nullptr);
        if (client_ == nullptr) return;
        for (const auto& n : sources)
            ok_ &= jack_port_register(client_, n.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput,
                                      0) != nullptr;
        for (const auto& n : sinks)
            ok_ &= jack_port_register(client_, n.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput,
                                      0) != nullptr;
        ok_ &= jack_activate(client_) == 0;
    }
    ~BridgedDevice() {
        if (client_ != nullptr) jack_client_close(client_);
    }
    bool ok() const { return client_ != nullptr && ok_; }

  private:
    jack_client_t* client_ = nullptr;
    bool ok_ = true;
};

// The surface found without the dialog under the names PipeWire's bridge and a2jmidid give a
// BCF2000 with three ports (its USB port and two DIN ports), each time on its first port, and
// the port opened there is connected to it.
TEST(JackBridge, TheSurfaceIsFoundOnItsFirstPortUnderBridgedHardwareNames) {
    struct Form {
        const char* client;
        std::vector<std::string> sources, sinks;
        const char *in, *out;  // the first port's names as listed, whole
    } forms[] = {
        {"Midi-Bridge",
         {"Midi Through:(capture_0) Midi Through Port-0", "BCF2000:(capture_0) BCF2000 MIDI 1",
          "BCF2000:(capture_1) BCF2000 MIDI 2", "BCF2000:(capture_2) BCF2000 MIDI 3"},
         {"BCF2000:(playback_0) BCF2000 MIDI 1", "BCF2000:(playback_1) BCF2000 MIDI 2",
          "BCF2000:(playback_2) BCF2000 MIDI 3"},
         "Midi-Bridge:BCF2000:(capture_0) BCF2000 MIDI 1",
         "Midi-Bridge:BCF2000:(playback_0) BCF2000 MIDI 1"},
        {"a2j",
         {"BCF2000 [20] (capture): BCF2000 MIDI 1", "BCF2000 [20] (capture): BCF2000 MIDI 2",
          "BCF2000 [20] (capture): BCF2000 MIDI 3"},
         {"BCF2000 [20] (playback): BCF2000 MIDI 1", "BCF2000 [20] (playback): BCF2000 MIDI 2"},
         "a2j:BCF2000 [20] (capture): BCF2000 MIDI 1",
         "a2j:BCF2000 [20] (playback): BCF2000 MIDI 1"},
    };
    ui::ScriptedToolkit ui;
    ui::SetUi(&ui);
    for (const Form& f : forms) {
        BridgedDevice device(f.client, f.sources, f.sinks);
        ASSERT_TRUE(device.ok()) << "no JACK server running, or " << f.client << " is taken";
        ResetCore();
        auto driver = MakeLinuxMidiDriver();
        SetDriver(driver.get());
        int out = -5, in = -5;
        EXPECT_EQ(FindSurfacePorts(out, in), kFoundBoth) << f.client;
        EXPECT_EQ(driver->InName(in), f.in);
        EXPECT_EQ(driver->OutName(out), f.out);
        EXPECT_EQ(IndexOf(InNames(*driver), f.in), in) << "the first of its ports is chosen";
        MidiHandle port = 0;
        ASSERT_EQ(driver->InOpen(&port, in, &MidiInProc, 0), kNoError);
        EXPECT_TRUE(driver->PortAlive(port));
        EXPECT_EQ(driver->InClose(port), kNoError);
        SetDriver(nullptr);
    }
    EXPECT_TRUE(ui.Messages().empty());
}

// The same against a real bridge of a real kernel's USB BCF2000, in the test machine
// (tests/drivers/vm_bridged_names.sh): SURFMIX_BRIDGE names the bridge's JACK client ("a2j" or
// "Midi-Bridge"). Its first port is chosen both ways, under whatever name the bridge gives the
// device, and opened there.
TEST(JackBridge, TheRealSurfaceIsFoundOnItsFirstPortUnderItsBridgesNames) {
    const char* bridge = std::getenv("SURFMIX_BRIDGE");
    if (bridge == nullptr) GTEST_SKIP() << "runs in the test machine, beside a real bridge";
    ui::ScriptedToolkit ui;
    ui::SetUi(&ui);
    ResetCore();
    auto driver = MakeLinuxMidiDriver();
    SetDriver(driver.get());
    int out = -5, in = -5;
    ASSERT_EQ(FindSurfacePorts(out, in), kFoundBoth) << testing::PrintToString(InNames(*driver));
    const std::string in_name = driver->InName(in), out_name = driver->OutName(out);
    for (const std::string& name : {in_name, out_name}) {
        EXPECT_EQ(name.rfind(std::string(bridge) + ":", 0), 0u) << name;
        EXPECT_NE(name.find("BCF2000 MIDI 1"), std::string::npos) << name << ": not its first port";
    }
    MidiHandle port = 0;
    ASSERT_EQ(driver->InOpen(&port, in, &MidiInProc, 0), kNoError);
    EXPECT_TRUE(driver->PortAlive(port));
    EXPECT_EQ(driver->InClose(port), kNoError);
    SetDriver(nullptr);
    EXPECT_TRUE(ui.Messages().empty());
    std::printf("[ figures ] under %s the surface is \"%s\" / \"%s\"\n", bridge, in_name.c_str(),
                out_name.c_str());
}

// In the test machine beside a real bridge (SURFMIX_BRIDGE, as above): the console's output on
// the bridge's port for the USB console interface is paced as its DIN line, on the bridge's port
// for the virtual raw MIDI card it is not, as the sequencer behind the names says.
TEST(JackBridge, TheConsoleInterfaceIsPacedUnderItsBridgesNamesAndTheVirtualCardIsNot) {
    const char* bridge = std::getenv("SURFMIX_BRIDGE");
    if (bridge == nullptr) GTEST_SKIP() << "runs in the test machine, beside a real bridge";
    ResetCore();
    auto driver = MakeLinuxMidiDriver();
    std::vector<std::string> said;
    SetTraceSink([&](const std::string& line) { said.push_back(line); });
    struct Road {
        const char* port;
        const char* said;
    } roads[] = {{"Console MIDI MIDI 1", "MIDI: pacing console out as a DIN line"},
                 {"VirMIDI 0-0", "MIDI: not pacing console out: "}};
    for (const Road& road : roads) {
        int index = -1;
        for (unsigned i = 0; i < driver->OutCount(); ++i) {
            const std::string name = driver->OutName(static_cast<int>(i));
            const std::string tail = road.port;
            if (name.rfind(std::string(bridge) + ":", 0) == 0 &&
                name.find("(playback") != std::string::npos && name.size() >= tail.size() &&
                name.compare(name.size() - tail.size(), tail.size(), tail) == 0) {
                index = static_cast<int>(i);
            }
        }
        ASSERT_GE(index, 0) << "no " << bridge << " port for " << road.port;
        said.clear();
        driver->SetNextPortRole("console out");
        MidiHandle out = 0;
        ASSERT_EQ(driver->OutOpen(&out, index), kNoError);
        EXPECT_EQ(driver->OutClose(out), kNoError);
        ASSERT_EQ(said.size(), 1u) << testing::PrintToString(said);
        EXPECT_EQ(said[0].rfind(road.said, 0), 0u) << said[0];
        std::printf("[ figures ] %s\n", said[0].c_str());
    }
    SetTraceSink(nullptr);
}

}  // namespace
}  // namespace surfmix::midi
