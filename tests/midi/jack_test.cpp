// The real Linux device layer against a JACK server: peer clients stand for the control surface
// and the virtual cable to the console, and MIDI goes through the whole bridge.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "app/state.h"
#include "app/ui/ui_script.h"
#include "midi/device_platform.h"
#include "midi/discovery.h"
#include "midi/ports.h"
#include "translate/dispatcher.h"
#include "translate/encoders.h"
#include "translate/event_queue.h"
#include "translate/midi_in.h"

// libjack's lock-free ring buffer orders its reads and writes with barriers that the thread
// sanitizer cannot see (the library is not instrumented).
extern "C" const char* __tsan_default_suppressions() {
    return "race:libjack.so\n";
}

namespace surfmix::midi {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One JACK client with one MIDI port: a source plays what the test queues, a sink records what
// it receives.
class Peer {
  public:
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
            jack_nframes_t t = 0;
            for (const Bytes& m : p->pending_) {
                jack_midi_event_write(buffer, t++, m.data(), m.size());
            }
            p->pending_.clear();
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
    std::vector<Bytes> received_;
};

TEST(JackBridge, SurfaceAndConsoleTalkThroughTheRealLayer) {
    // The surface and the virtual cable under the names the bridge looks for.
    Peer surface_out("BCF2000", "out", true);            // what the surface sends
    Peer surface_in("BCF2000", "in", false);             // what reaches the motor faders
    Peer console_out("In From MIDI Yoke", "  2", true);  // the console's MSC output
    Peer console_in("Out To MIDI Yoke", "  1", false);   // what reaches the console
    ASSERT_TRUE(surface_out.ok() && surface_in.ok() && console_out.ok() && console_in.ok())
        << "no JACK server running";

    ResetSharedState();
    ResetPortState();
    ResetEventQueue();
    ResetMidiInState();
    ResetDispatcherState();
    ResetMscSender();
    ConsoleInName = "In From MIDI Yoke:  2";
    ConsoleOutName = "Out To MIDI Yoke:  1";
    auto driver = MakeRtMidiDriver();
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

    ASSERT_TRUE(OpenMidiPorts());
    EXPECT_TRUE(ui.Messages().empty());
    EXPECT_TRUE(ui.Windows().empty());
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
    // The console's own SET for executor 5 right after the operator's move: only the coarse
    // message reaches the surface, the motor-fader move is held back.
    const Bytes set5{0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x05, 0x00, 0x00, 0x20, 0xF7};
    console_out.Send(set5);
    auto to_surface = surface_in.WaitFor(1, std::chrono::seconds(5));
    ASSERT_EQ(to_surface.size(), 1u);
    EXPECT_EQ(to_surface[0], bytes(EncodeCoarse(5, 4096)));
    EXPECT_EQ(Load(FaderStore[5]), 4096);

    // After the hold-off the same SET moves the motor fader too: NRPN, then coarse.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    console_out.Send(set5);
    to_surface = surface_in.WaitFor(6, std::chrono::seconds(5));
    ASSERT_EQ(to_surface.size(), 6u);
    auto nrpn = EncodeSurfaceNrpn(5, 4096);
    ASSERT_TRUE(nrpn.has_value());
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(to_surface[i + 1], bytes((*nrpn)[i])) << i;
    EXPECT_EQ(to_surface[5], bytes(EncodeCoarse(5, 4096)));
}

}  // namespace
}  // namespace surfmix::midi
