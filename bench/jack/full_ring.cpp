// What a send costs the dispatcher, which holds SendLock across it, when JACK stops taking the
// bridge's output: a peer ahead of the bridge in the graph stuck in its cycle (no cycle of the
// bridge runs, the ring fills), then after the layer's watch let the stuck client go. Beside it,
// a send while the graph runs. Prints figures.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/jack/jack_bench_util.h"
#include "drivers/device_platform.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace surfmix;

std::atomic<bool> g_stuck{false};
jack_port_t* g_block_out = nullptr;

int Blocking(jack_nframes_t frames, void*) {
    jack_midi_clear_buffer(jack_port_get_buffer(g_block_out, frames));
    while (g_stuck.load())
        usleep(1000);
    return 0;
}

double Us(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main() {
    bench::JackServer server;
    if (!server.Start("surfmix-full-ring-bench", 256)) {
        std::fprintf(stderr, "jackd did not start\n");
        return 1;
    }
    jack_client_t* peer = jack_client_open("bench-sink", JackNoStartServer, nullptr);
    if (peer == nullptr) return 1;
    jack_port_register(peer, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_activate(peer);
    jack_client_t* blocker = jack_client_open("bench-block", JackNoStartServer, nullptr);
    if (blocker == nullptr) return 1;
    g_block_out = jack_port_register(blocker, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(blocker, &Blocking, nullptr);
    jack_activate(blocker);
    auto driver = midi::MakeLinuxMidiDriver();
    midi::MidiHandle in = 0;
    for (unsigned i = 0; i < driver->InCount(); ++i) {
        if (driver->InName(int(i)) != "bench-block:out") continue;
        driver->SetNextPortRole("surface in");
        driver->InOpen(
            &in, int(i),
            [](midi::MidiHandle, std::uint32_t, std::uintptr_t, std::uintptr_t, std::uintptr_t) {},
            0);
    }
    int index = -1;
    for (unsigned i = 0; i < driver->OutCount(); ++i)
        if (driver->OutName(int(i)) == "bench-sink:in") index = int(i);
    midi::MidiHandle out = 0;
    driver->SetNextPortRole("console out");
    if (in == 0 || index < 0 || driver->OutOpen(&out, index) != 0) {
        std::fprintf(stderr, "the output did not open\n");
        return 1;
    }
    const std::uint32_t note = 0x7F3C90;
    auto timed = [&](int n, std::vector<double>* us) {
        for (int i = 0; i < n; ++i) {
            const auto t = Clock::now();
            driver->OutShortMsg(out, note);
            us->push_back(Us(Clock::now() - t));
        }
    };
    std::vector<double> running;
    for (int i = 0; i < 2000; ++i) {
        std::vector<double> one;
        timed(1, &one);
        running.push_back(one[0]);
        if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("[ figures ] send while the graph runs: median %.1f us, p99 %.1f us\n",
                bench::Percentile(running, 0.5), bench::Percentile(running, 0.99));

    // Frozen: the ring takes what it holds, then every send waits for room until it gives up.
    g_stuck = true;
    std::vector<double> frozen;
    int quick = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < 6000 && Us(Clock::now() - t0) < 3e6; ++i) {
        std::vector<double> one;
        timed(1, &one);
        if (one[0] < 1000) {
            ++quick;
        } else {
            frozen.push_back(one[0]);
        }
    }
    std::printf(
        "[ figures ] graph frozen: %d sends taken at once, then %zu waited: median %.0f ms "
        "each (QueueLock held meanwhile)\n",
        quick, frozen.size(), bench::Percentile(frozen, 0.5) / 1000);
    std::fflush(stdout);
    // The layer's own watch lets the stuck client go after its stall limit; sends are dropped
    // at once from then on.
    const auto t1 = Clock::now();
    while (Us(Clock::now() - t1) < 2.5e6) {
        driver->TakeDeviceNews();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<double> away;
    timed(1000, &away);
    std::fflush(stdout);
    std::printf("[ figures ] client let go by its watch: send median %.2f us, p99 %.2f us\n",
                bench::Percentile(away, 0.5), bench::Percentile(away, 0.99));
    g_stuck = false;
    driver.reset();
    jack_client_close(blocker);
    jack_client_close(peer);
    return 0;
}
