// What counting every message costs the hot path, beside the path itself in the same run: one
// fader move through the core on the calling thread (its four NRPN messages into MidiInProc,
// the record handled, the MSC SET handed to the in-memory driver), and the counting such a move
// does alone (received, the layer's note taken twice, sent). The input thread and the dispatcher
// count on lines of their own: the two-thread case shows what one costs while the other counts.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/translate/bench_bridge.h"
#include "core/counts.h"
#include "midi/device.h"

namespace {

using namespace surfmix;

void Move(midi::FakeMidiDriver& driver, int i) {
    const int raw = 1000 + (i * 7) % 14383;
    const int fader = 1 + i % 28;  // no fixed fader
    driver.DeliverNow(bench::kSurface, midi::kMimData, 0xB0 | (99u << 8), 0);
    driver.DeliverNow(bench::kSurface, midi::kMimData, 0xB0 | (98u << 8) | (fader << 16), 0);
    driver.DeliverNow(bench::kSurface, midi::kMimData, 0xB0 | (6u << 8) | ((raw >> 7) << 16), 0);
    driver.DeliverNow(bench::kSurface, midi::kMimData, 0xB0 | (38u << 8) | ((raw & 0x7F) << 16), 0);
    std::lock_guard<std::recursive_mutex> hold(QueueLock);
    while (!EventQueue.empty()) {
        HandleEvent(EventQueue.front());
        EventQueue.pop_front();
    }
}

void BM_FaderMoveThroughTheCore(benchmark::State& state) {
    midi::FakeMidiDriver driver;
    std::vector<std::unique_ptr<midi::SysExBlock>> blocks;
    bench::OpenBenchPorts(driver, MidiInProc, nullptr);
    ResetCounts();
    int i = 0;
    for (auto _ : state) {
        Move(driver, i++);
        if (i % 4096 == 0) {
            state.PauseTiming();
            driver.ClearSent();
            state.ResumeTiming();
        }
    }
    const RoadTally t = Tally(Road::kSurface);
    state.counters["unaccounted"] = static_cast<double>(t.Unaccounted());
    driver.OutClose(midi::ConsoleMidiOut.load());
    driver.OutClose(midi::SurfaceOut.load());
    driver.InClose(midi::SurfaceIn.load());
    midi::SetDriver(nullptr);
}
BENCHMARK(BM_FaderMoveThroughTheCore);

void BM_CountingOfOneMove(benchmark::State& state) {
    ResetCounts();
    for (auto _ : state) {
        CountReceived(Road::kSurface);
        benchmark::DoNotOptimize(TakeSendDrop());
        benchmark::DoNotOptimize(TakeSendDrop());
        CountSent(Road::kSurface);
    }
}
BENCHMARK(BM_CountingOfOneMove);

// The dispatcher's counts of sends while an input thread counts arrivals as fast as it can: on
// the same road (lines apart), and, as the reference, on another road.
void CountingSentBesideAnInputThread(benchmark::State& state, Road input_road) {
    ResetCounts();
    std::atomic<bool> stop{false};
    std::thread input([&] {
        while (!stop.load(std::memory_order_relaxed))
            CountReceived(input_road);
    });
    for (auto _ : state)
        CountSent(Road::kSurface);
    stop = true;
    input.join();
}
void BM_CountingSentBesideArrivalsOfItsRoad(benchmark::State& state) {
    CountingSentBesideAnInputThread(state, Road::kSurface);
}
void BM_CountingSentBesideArrivalsOfAnotherRoad(benchmark::State& state) {
    CountingSentBesideAnInputThread(state, Road::kMotor);
}
BENCHMARK(BM_CountingSentBesideArrivalsOfItsRoad)->UseRealTime();
BENCHMARK(BM_CountingSentBesideArrivalsOfAnotherRoad)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
