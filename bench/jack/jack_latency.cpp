// Fader move to MSC SET inside JACK's cycles, in frames: a sender client plays NRPN fader moves,
// the bridge (the real JACK layer, input callback and dispatcher) and a reference client that
// translates inside its own process callback (the floor) both answer, and a receiver client
// stamps what each sends. Printed side by side at 256 and 64 frames per period, on a private
// JACK dummy server at 48 kHz. Not a test: it prints its figures.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "bench/jack/jack_bench_util.h"
#include "core/state.h"
#include "drivers/device_platform.h"
#include "midi/ports.h"
#include "translate/dispatcher.h"
#include "translate/encoders.h"
#include "translate/event_queue.h"
#include "translate/midi_in.h"

namespace surfmix::bench {
namespace {

constexpr int kMoves = 1000;
constexpr jack_nframes_t kRate = 48000;

struct Stamp {
    std::atomic<jack_nframes_t> cycle{0};  // frame time at the start of the cycle
    std::atomic<jack_nframes_t> frame{0};  // the event's frame in it
    std::atomic<bool> set{false};
};

struct Run {
    jack_nframes_t period = 256;
    int every = 2;  // cycles between moves
    std::array<Stamp, kMoves> sent;
    std::array<Stamp, kMoves> bridge;
    std::array<Stamp, kMoves> reference;
    std::map<int, int> move_of_value;  // MSC value -> move (filled before the clients run)
    std::atomic<int> next{0};
    int cycles = 0;

    static int Raw(int i) { return 1000 + (i * 13) % 14383; }
};

// The sender: one move (controllers 99, 98, 6, 38) every few cycles at a frame that varies.
struct Sender {
    jack_client_t* client = nullptr;
    jack_port_t* out = nullptr;
    Run* run = nullptr;
    static int Process(jack_nframes_t frames, void* arg) {
        auto* s = static_cast<Sender*>(arg);
        void* buffer = jack_port_get_buffer(s->out, frames);
        jack_midi_clear_buffer(buffer);
        Run& r = *s->run;
        if (++r.cycles % r.every != 0) return 0;
        const int i = r.next.load();
        if (i >= kMoves) return 0;
        const jack_nframes_t f = static_cast<jack_nframes_t>(i * 53) % (frames - 4);
        const int raw = Run::Raw(i);
        const std::uint8_t fader = static_cast<std::uint8_t>(i % 30);
        const std::uint8_t m[4][3] = {{0xB0, 99, 0},
                                      {0xB0, 98, fader},
                                      {0xB0, 6, static_cast<std::uint8_t>(raw >> 7)},
                                      {0xB0, 38, static_cast<std::uint8_t>(raw & 0x7F)}};
        for (jack_nframes_t k = 0; k < 4; ++k)
            jack_midi_event_write(buffer, f + k, m[k], 3);
        r.sent[i].cycle = jack_last_frame_time(s->client);
        r.sent[i].frame = f + 3;
        r.sent[i].set = true;
        r.next = i + 1;
        return 0;
    }
};

// The floor: translates in its own process callback and answers at the event's frame.
struct Reference {
    jack_client_t* client = nullptr;
    jack_port_t* in = nullptr;
    jack_port_t* out = nullptr;
    int state = 0, fader = 0, msb = 0;
    static int Process(jack_nframes_t frames, void* arg) {
        auto* r = static_cast<Reference*>(arg);
        void* in = jack_port_get_buffer(r->in, frames);
        void* out = jack_port_get_buffer(r->out, frames);
        jack_midi_clear_buffer(out);
        const jack_nframes_t n = jack_midi_get_event_count(in);
        for (jack_nframes_t i = 0; i < n; ++i) {
            jack_midi_event_t e;
            if (jack_midi_event_get(&e, in, i) != 0 || e.size != 3) continue;
            const int c = e.buffer[1], v = e.buffer[2];
            if (c == 99) {
                r->state = 1;
            } else if (c == 98 && r->state == 1) {
                r->fader = v;
                r->state = 2;
            } else if (c == 6 && r->state == 2) {
                r->msb = v;
                r->state = 3;
            } else if (c == 38 && r->state == 3) {
                r->state = 0;
                const int level = ScaleFaderLevel((r->msb << 7) + v, 1000, 15383, 14383);
                auto set = EncodeMscSet(1, r->fader + 1, level, 0x7F, 0x01);
                if (set) jack_midi_event_write(out, e.time, set->data(), set->size());
            }
        }
        return 0;
    }
};

// The receiver: stamps each MSC SET on its two inputs.
struct Receiver {
    jack_client_t* client = nullptr;
    jack_port_t* from_bridge = nullptr;
    jack_port_t* from_reference = nullptr;
    Run* run = nullptr;
    void Read(jack_port_t* port, std::array<Stamp, kMoves>& into, jack_nframes_t frames) {
        void* in = jack_port_get_buffer(port, frames);
        const jack_nframes_t n = jack_midi_get_event_count(in);
        for (jack_nframes_t i = 0; i < n; ++i) {
            jack_midi_event_t e;
            if (jack_midi_event_get(&e, in, i) != 0 || e.size != 11) continue;
            const int value = e.buffer[8] | (e.buffer[9] << 7);
            auto it = run->move_of_value.find(value);
            if (it == run->move_of_value.end() || into[it->second].set) continue;
            into[it->second].cycle = jack_last_frame_time(client);
            into[it->second].frame = e.time;
            into[it->second].set = true;
        }
    }
    static int Process(jack_nframes_t frames, void* arg) {
        auto* r = static_cast<Receiver*>(arg);
        r->Read(r->from_bridge, r->run->bridge, frames);
        r->Read(r->from_reference, r->run->reference, frames);
        return 0;
    }
};

struct Figures {
    double p50 = 0, p99 = 0, max = 0;  // frames
    double same_cycle = 0;             // share of moves answered in their own cycle
    int answered = 0;
};

Figures Measure(const Run& run, const std::array<Stamp, kMoves>& got) {
    std::vector<double> frames;
    int same = 0;
    for (int i = 0; i < kMoves; ++i) {
        if (!run.sent[i].set || !got[i].set) continue;
        const double sent = double(run.sent[i].cycle) + run.sent[i].frame;
        const double at = double(got[i].cycle) + got[i].frame;
        frames.push_back(at - sent);
        if (got[i].cycle == run.sent[i].cycle) ++same;
    }
    Figures f;
    f.answered = static_cast<int>(frames.size());
    if (frames.empty()) return f;
    f.p50 = Percentile(frames, 0.5);
    f.p99 = Percentile(frames, 0.99);
    f.max = Percentile(frames, 1.0);
    f.same_cycle = 100.0 * same / double(frames.size());
    return f;
}

jack_client_t* Open(const char* name) {
    return jack_client_open(name, JackNoStartServer, nullptr);
}

bool RunAt(jack_nframes_t period, int every, Figures* bridge, Figures* reference, bool* rt) {
    JackServer server;
    const std::string name = "surfmix-bench-" + std::to_string(period);
    if (!server.Start(name, static_cast<int>(period))) {
        std::fprintf(stderr, "jackd did not start at %u frames\n", period);
        return false;
    }
    *rt = server.Realtime();
    auto run = std::make_unique<Run>();
    run->period = period;
    run->every = every;
    for (int i = 0; i < kMoves; ++i)
        run->move_of_value[ScaleFaderLevel(Run::Raw(i), 1000, 15383, 14383)] = i;

    Sender sender;
    Reference ref;
    Receiver receiver;
    sender.run = receiver.run = run.get();
    sender.client = Open("bench-sender");
    ref.client = Open("bench-reference");
    receiver.client = Open("bench-receiver");
    if (!sender.client || !ref.client || !receiver.client) return false;
    sender.out =
        jack_port_register(sender.client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    ref.in = jack_port_register(ref.client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    ref.out = jack_port_register(ref.client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    receiver.from_bridge =
        jack_port_register(receiver.client, "bridge", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    receiver.from_reference = jack_port_register(receiver.client, "reference",
                                                 JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(ref.client, &Reference::Process, &ref);
    jack_set_process_callback(receiver.client, &Receiver::Process, &receiver);
    jack_activate(ref.client);
    jack_activate(receiver.client);

    // The bridge: the real layer and core, with its surface input on the sender and its console
    // output on the receiver.
    ResetSharedState();
    midi::ResetPortState();
    ResetEventQueue();
    ResetMidiInState();
    ResetDispatcherState();
    ResetMscSender();
    Store(StopRequested, 0);
    auto driver = midi::MakeLinuxMidiDriver();
    midi::SetDriver(driver.get());
    jack_set_process_callback(sender.client, &Sender::Process, &sender);
    jack_activate(sender.client);
    auto index_of = [&](bool in, const std::string& port) {
        const unsigned n = in ? driver->InCount() : driver->OutCount();
        for (unsigned i = 0; i < n; ++i)
            if ((in ? driver->InName(int(i)) : driver->OutName(int(i))) == port) return int(i);
        return -1;
    };
    run->next = kMoves;  // nothing sent until the bridge is ready
    midi::MidiHandle h = 0;
    driver->SetNextPortRole("surface in");
    if (driver->InOpen(&h, index_of(true, "bench-sender:out"), &MidiInProc, 0) != 0) return false;
    midi::SurfaceIn = h;
    driver->InStart(h);
    driver->SetNextPortRole("console out");
    if (driver->OutOpen(&h, index_of(false, "bench-receiver:bridge")) != 0) return false;
    midi::ConsoleMidiOut = h;
    midi::MscOutHeader = midi::MidiHeader{};
    midi::MscOutHeader.lpData = midi::MscOutBuffer.data();
    midi::MscOutHeader.dwBufferLength = midi::kMscOutBufferSize;
    midi::MscPrefix = {0xF0, 0x7F, 0x7F, 0x02, 0x01};
    driver->OutPrepareHeader(h, &midi::MscOutHeader);
    std::thread dispatcher(DispatcherThread, 0);
    jack_connect(ref.client, "bench-sender:out", "bench-reference:in");
    jack_connect(ref.client, "bench-reference:out", "bench-receiver:reference");

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run->next = 0;
    while (run->next.load() < kMoves)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    jack_client_close(sender.client);
    jack_client_close(ref.client);
    jack_client_close(receiver.client);
    Store(StopRequested, 1);
    QueueSignal.Release();
    dispatcher.join();
    driver->InStop(midi::SurfaceIn);
    driver->InClose(midi::SurfaceIn);
    driver->OutClose(midi::ConsoleMidiOut);
    midi::SetDriver(nullptr);
    driver.reset();
    *bridge = Measure(*run, run->bridge);
    *reference = Measure(*run, run->reference);
    return true;
}

}  // namespace
}  // namespace surfmix::bench

int main() {
    using namespace surfmix::bench;
    std::printf(
        "Fader move (NRPN in) to MSC SET out, inside JACK's cycles (dummy server, 48 kHz, "
        "%d moves):\n\n",
        kMoves);
    std::printf("%-7s %-22s %10s %10s %10s %12s %9s\n", "period", "", "p50", "p99", "max",
                "same cycle", "answered");
    for (jack_nframes_t period : {256u, 64u}) {
        Figures bridge, reference;
        bool rt = false;
        if (!RunAt(period, period >= 256 ? 2 : 4, &bridge, &reference, &rt)) return 1;
        const double ms = 1000.0 / kRate;
        auto row = [&](const char* who, const Figures& f) {
            std::printf("%-7u %-22s %5.2f ms %5.2f ms %5.2f ms %10.1f %% %5d/%d\n", period, who,
                        f.p50 * ms, f.p99 * ms, f.max * ms, f.same_cycle, f.answered, kMoves);
            std::printf("%-7s %-22s %5.2f pd %5.2f pd %5.2f pd\n", "", "", f.p50 / period,
                        f.p99 / period, f.max / period);
        };
        row("reference (floor)", reference);
        row("Surfmix", bridge);
        std::printf("%-7s (server %s)\n\n", "", rt ? "real-time" : "without real-time");
    }
    return 0;
}
