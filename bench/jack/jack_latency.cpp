// Fader move to MSC SET inside JACK's cycles, in frames, with peers wired as real ones: a surface
// that sends fader moves and takes motor levels, and a console that takes MSC SET and answers
// each with its own (its feedback). The bridge (the real JACK layer, input callback and
// dispatcher, its ports opened in the port layer's order) and a reference client that translates
// inside its own process callback (the same-cycle floor), each with a surface and a console of
// its own wired the same way, run side by side and are printed side by side.
//
// By default at 256 and 64 frames per period on a private JACK dummy server at 48 kHz. With
// --running it uses the server JACK's library finds (PipeWire's, say, through pw-jack) at the
// period the graph runs at. Not a test: it prints its figures.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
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

struct Stamp {
    std::atomic<jack_nframes_t> cycle{0};  // frame time at the start of the cycle
    std::atomic<jack_nframes_t> frame{0};  // the event's frame in it
    std::atomic<bool> set{false};
};

int Raw(int i) {
    return 1000 + (i * 13) % 14383;
}

// One road: a surface's moves and what its console received of them.
struct Road {
    int every = 2;  // cycles between moves
    std::array<Stamp, kMoves> sent;
    std::array<Stamp, kMoves> got;
    const std::map<int, int>* move_of_value = nullptr;  // MSC value -> move
    std::atomic<int> next{kMoves};                      // nothing sent until set to 0
    int cycles = 0;
};

jack_port_t* Port(jack_client_t* c, const char* name, bool input) {
    return jack_port_register(c, name, JACK_DEFAULT_MIDI_TYPE,
                              input ? JackPortIsInput : JackPortIsOutput, 0);
}

// The surface: sends one move (controllers 99, 98, 6, 38) every few cycles at a frame that
// varies, and takes whatever motor levels come back.
struct Surface {
    jack_client_t* client = nullptr;
    jack_port_t* out = nullptr;
    jack_port_t* in = nullptr;
    Road* road = nullptr;
    std::atomic<long> motor_messages{0};
    static int Process(jack_nframes_t frames, void* arg) {
        auto* s = static_cast<Surface*>(arg);
        s->motor_messages += jack_midi_get_event_count(jack_port_get_buffer(s->in, frames));
        void* buffer = jack_port_get_buffer(s->out, frames);
        jack_midi_clear_buffer(buffer);
        Road& r = *s->road;
        if (++r.cycles % r.every != 0) return 0;
        const int i = r.next.load();
        if (i >= kMoves) return 0;
        const jack_nframes_t f = static_cast<jack_nframes_t>(i * 53) % (frames - 4);
        const int raw = Raw(i);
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

// The console: stamps each MSC SET it takes and answers it with the same level, as a console
// reports its executors.
struct Console {
    jack_client_t* client = nullptr;
    jack_port_t* in = nullptr;
    jack_port_t* out = nullptr;
    Road* road = nullptr;
    static int Process(jack_nframes_t frames, void* arg) {
        auto* c = static_cast<Console*>(arg);
        void* in = jack_port_get_buffer(c->in, frames);
        void* out = jack_port_get_buffer(c->out, frames);
        jack_midi_clear_buffer(out);
        const jack_nframes_t n = jack_midi_get_event_count(in);
        for (jack_nframes_t i = 0; i < n; ++i) {
            jack_midi_event_t e;
            if (jack_midi_event_get(&e, in, i) != 0 || e.size != 11) continue;
            jack_midi_event_write(out, e.time, e.buffer, e.size);
            const int value = e.buffer[8] | (e.buffer[9] << 7);
            auto it = c->road->move_of_value->find(value);
            if (it == c->road->move_of_value->end()) continue;
            Stamp& got = c->road->got[it->second];
            if (got.set) continue;
            got.cycle = jack_last_frame_time(c->client);
            got.frame = e.time;
            got.set = true;
        }
        return 0;
    }
};

// The floor: translates in its own process callback and answers at the event's frame; wired to
// its surface and console as the bridge is to its own.
struct Reference {
    jack_client_t* client = nullptr;
    jack_port_t* surface_in = nullptr;
    jack_port_t* surface_out = nullptr;
    jack_port_t* console_in = nullptr;
    jack_port_t* console_out = nullptr;
    int state = 0, fader = 0, msb = 0;
    static int Process(jack_nframes_t frames, void* arg) {
        auto* r = static_cast<Reference*>(arg);
        void* in = jack_port_get_buffer(r->surface_in, frames);
        void* out = jack_port_get_buffer(r->console_out, frames);
        jack_midi_clear_buffer(out);
        jack_midi_clear_buffer(jack_port_get_buffer(r->surface_out, frames));
        (void)jack_midi_get_event_count(jack_port_get_buffer(r->console_in, frames));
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

struct Figures {
    double p50 = 0, p99 = 0, max = 0;  // frames
    double same_cycle = 0;             // share of moves answered in their own cycle
    int answered = 0;
};

Figures Measure(const Road& road) {
    std::vector<double> frames;
    int same = 0;
    for (int i = 0; i < kMoves; ++i) {
        if (!road.sent[i].set || !road.got[i].set) continue;
        const double sent = double(road.sent[i].cycle) + road.sent[i].frame;
        const double at = double(road.got[i].cycle) + road.got[i].frame;
        frames.push_back(at - sent);
        if (road.got[i].cycle == road.sent[i].cycle) ++same;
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

struct Result {
    Figures bridge, reference;
    jack_nframes_t period = 0, rate = 0;
    long motor_messages = 0;  // the bridge's surface: what the console's answers moved
};

// Both roads on the server JACK's library finds now.
bool RunRoads(int every, Result* result) {
    std::map<int, int> move_of_value;
    for (int i = 0; i < kMoves; ++i)
        move_of_value[ScaleFaderLevel(Raw(i), 1000, 15383, 14383)] = i;
    auto bridge_road = std::make_unique<Road>();
    auto ref_road = std::make_unique<Road>();
    for (Road* r : {bridge_road.get(), ref_road.get()}) {
        r->every = every;
        r->move_of_value = &move_of_value;
    }

    Surface surface[2];
    Console console[2];
    Reference ref;
    const char* surface_names[2] = {"bench-surface", "bench-ref-surface"};
    const char* console_names[2] = {"bench-console", "bench-ref-console"};
    Road* roads[2] = {bridge_road.get(), ref_road.get()};
    for (int k = 0; k < 2; ++k) {
        surface[k].road = console[k].road = roads[k];
        surface[k].client = Open(surface_names[k]);
        console[k].client = Open(console_names[k]);
        if (!surface[k].client || !console[k].client) return false;
        surface[k].out = Port(surface[k].client, "out", false);
        surface[k].in = Port(surface[k].client, "in", true);
        console[k].in = Port(console[k].client, "in", true);
        console[k].out = Port(console[k].client, "out", false);
        jack_set_process_callback(surface[k].client, &Surface::Process, &surface[k]);
        jack_set_process_callback(console[k].client, &Console::Process, &console[k]);
        jack_activate(surface[k].client);
        jack_activate(console[k].client);
    }
    ref.client = Open("bench-reference");
    if (!ref.client) return false;
    ref.surface_in = Port(ref.client, "surface in", true);
    ref.surface_out = Port(ref.client, "surface out", false);
    ref.console_in = Port(ref.client, "console in", true);
    ref.console_out = Port(ref.client, "console out", false);
    jack_set_process_callback(ref.client, &Reference::Process, &ref);
    jack_activate(ref.client);
    // The hand's order: surface in and console out first.
    jack_connect(ref.client, "bench-ref-surface:out", "bench-reference:surface in");
    jack_connect(ref.client, "bench-reference:console out", "bench-ref-console:in");
    jack_connect(ref.client, "bench-ref-console:out", "bench-reference:console in");
    jack_connect(ref.client, "bench-reference:surface out", "bench-ref-surface:in");

    // The bridge: the real layer and core, its four ports opened in the port layer's order.
    ResetSharedState();
    midi::ResetPortState();
    ResetEventQueue();
    ResetMidiInState();
    ResetDispatcherState();
    ResetMscSender();
    Store(StopRequested, 0);
    auto driver = midi::MakeLinuxMidiDriver();
    midi::SetDriver(driver.get());
    auto index_of = [&](bool in, const std::string& port) {
        const unsigned n = in ? driver->InCount() : driver->OutCount();
        for (unsigned i = 0; i < n; ++i)
            if ((in ? driver->InName(int(i)) : driver->OutName(int(i))) == port) return int(i);
        return -1;
    };
    auto open_in = [&](const char* role, const char* device, midi::MidiHandle& into) {
        driver->SetNextPortRole(role);
        midi::MidiHandle h = 0;
        if (driver->InOpen(&h, index_of(true, device), &MidiInProc, 0) != 0) return false;
        into = h;
        return driver->InStart(h) == 0;
    };
    auto open_out = [&](const char* role, const char* device, midi::MidiHandle& into) {
        driver->SetNextPortRole(role);
        midi::MidiHandle h = 0;
        if (driver->OutOpen(&h, index_of(false, device)) != 0) return false;
        into = h;
        return true;
    };
    midi::MidiHandle surface_in = 0, surface_out = 0, console_in = 0, console_out = 0;
    if (!open_in("surface in", "bench-surface:out", surface_in) ||
        !open_out("surface out", "bench-surface:in", surface_out) ||
        !open_in("console in", "bench-console:out", console_in) ||
        !open_out("console out", "bench-console:in", console_out)) {
        std::fprintf(stderr, "the bridge's ports did not open\n");
        return false;
    }
    midi::SurfaceIn = surface_in;
    midi::SurfaceOut = surface_out;
    midi::ConsoleMidiIn = console_in;
    midi::ConsoleMidiOut = console_out;
    midi::MscOutHeader = midi::MidiHeader{};
    midi::MscOutHeader.lpData = midi::MscOutBuffer.data();
    midi::MscOutHeader.dwBufferLength = midi::kMscOutBufferSize;
    midi::MscPrefix = {0xF0, 0x7F, 0x7F, 0x02, 0x01};
    driver->OutPrepareHeader(console_out, &midi::MscOutHeader);
    midi::QueueSysExBuffers();
    std::thread dispatcher(DispatcherThread, 0);

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    result->period = jack_get_buffer_size(ref.client);
    result->rate = jack_get_sample_rate(ref.client);
    bridge_road->next = 0;
    ref_road->next = 0;
    while (bridge_road->next.load() < kMoves || ref_road->next.load() < kMoves)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    for (int k = 0; k < 2; ++k) {
        jack_client_close(surface[k].client);
        jack_client_close(console[k].client);
    }
    jack_client_close(ref.client);
    Store(StopRequested, 1);
    QueueSignal.Release();
    dispatcher.join();
    for (midi::MidiHandle h : {surface_in, console_in}) {
        driver->InStop(h);
        driver->InReset(h);
        driver->InClose(h);
    }
    midi::ReleaseSysExBuffers();
    driver->OutClose(surface_out);
    driver->OutClose(console_out);
    midi::SetDriver(nullptr);
    driver.reset();
    result->bridge = Measure(*bridge_road);
    result->reference = Measure(*ref_road);
    result->motor_messages = surface[0].motor_messages.load();
    return true;
}

void Print(const Result& r, const char* server) {
    const jack_nframes_t period = r.period;
    const double ms = 1000.0 / double(r.rate ? r.rate : 48000);
    auto row = [&](const char* who, const Figures& f) {
        std::printf("%-7u %-22s %5.2f ms %5.2f ms %5.2f ms %10.1f %% %5d/%d\n", period, who,
                    f.p50 * ms, f.p99 * ms, f.max * ms, f.same_cycle, f.answered, kMoves);
        std::printf("%-7s %-22s %5.2f pd %5.2f pd %5.2f pd\n", "", "", f.p50 / period,
                    f.p99 / period, f.max / period);
    };
    row("reference (floor)", r.reference);
    row("Surfmix", r.bridge);
    std::printf("%-7s (%s, %u Hz; Surfmix's surface took %ld motor messages)\n\n", "", server,
                r.rate, r.motor_messages);
}

void PrintHeading(const char* where) {
    std::printf(
        "Fader move (NRPN in) to MSC SET out, inside JACK's cycles (%s, %d moves), peers "
        "sending and receiving:\n\n",
        where, kMoves);
    std::printf("%-7s %-22s %10s %10s %10s %12s %9s\n", "period", "", "p50", "p99", "max",
                "same cycle", "answered");
}

}  // namespace
}  // namespace surfmix::bench

int main(int argc, char** argv) {
    using namespace surfmix::bench;
    if (argc > 1 && std::strcmp(argv[1], "--running") == 0) {
        jack_set_error_function([](const char*) {});
        PrintHeading("the running server");
        Result r;
        if (!RunRoads(2, &r)) {
            std::fprintf(stderr, "no JACK server to use\n");
            return 1;
        }
        Print(r, "running server");
        return 0;
    }
    PrintHeading("dummy server at 48 kHz");
    for (jack_nframes_t period : {256u, 64u}) {
        JackServer server;
        if (!server.Start("surfmix-bench-" + std::to_string(period), static_cast<int>(period))) {
            std::fprintf(stderr, "jackd did not start at %u frames\n", period);
            return 1;
        }
        Result r;
        if (!RunRoads(period >= 256 ? 2 : 4, &r)) return 1;
        Print(r, server.Realtime() ? "server real-time" : "server without real-time");
    }
    return 0;
}
