// Latency of the two roads through the bridge with the dispatcher thread live, and of the resend
// of a visited page, over the in-memory driver. Prints percentiles in microseconds.
//
// Fader road: from the callback's entry with the last message of an NRPN sequence to the MSC SET
// bytes handed to the console output. Console road: from the callback's entry with an MSC SET to
// the surface messages. Resend: from posting the page change to the last of its 150 messages.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/translate/bench_bridge.h"
#include "core/clock.h"
#include "core/state.h"
#include "drivers/fake/device_fake.h"
#include "midi/ports.h"
#include "translate/dispatcher.h"
#include "translate/event_queue.h"
#include "translate/midi_in.h"

namespace {

using namespace surfmix;
using Clock = std::chrono::steady_clock;

using bench::kConsole;
using bench::kSurface;
constexpr int kEvents = 100000;
constexpr int kResends = 5000;

std::atomic<Clock::rep> g_entered{0};

// The real callback, with the moment of its entry noted first.
void TimedInProc(midi::MidiHandle port, std::uint32_t message, std::uintptr_t instance,
                 std::uintptr_t p1, std::uintptr_t p2) {
    g_entered.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    MidiInProc(port, message, instance, p1, p2);
}

double Micros(Clock::rep from, Clock::time_point to) {
    const auto d = to.time_since_epoch() - Clock::duration(from);
    return std::chrono::duration<double, std::micro>(d).count();
}

void Report(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&v](double q) { return v[static_cast<size_t>(q * (v.size() - 1))]; };
    double sum = 0;
    for (double x : v)
        sum += x;
    std::printf(
        "%-44s n=%-7zu p50=%7.1f us  p90=%7.1f us  p99=%7.1f us  max=%8.1f us  mean=%6.1f us\n",
        what, v.size(), at(0.50), at(0.90), at(0.99), v.back(), sum / v.size());
}

// Polls for the output instead of waiting on every captured message: a woken harness thread
// would compete with the driver and dispatcher threads for the two cores and the driver's lock.
bool AwaitSent(midi::FakeMidiDriver& driver, int device, size_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (!driver.WaitForSent(device, count, std::chrono::milliseconds(0))) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
}

struct Bench {
    midi::FakeMidiDriver driver;
    std::vector<std::unique_ptr<midi::SysExBlock>> blocks;
    std::thread dispatcher;

    Bench() {
        bench::OpenBenchPorts(driver, TimedInProc, &blocks);
        dispatcher = std::thread(DispatcherThread, 0);
    }

    ~Bench() {
        Store(StopRequested, 1u);
        QueueSignal.Release();
        dispatcher.join();
        driver.InStop(midi::ConsoleMidiIn.load());
        driver.InReset(midi::ConsoleMidiIn.load());
        driver.InClose(midi::ConsoleMidiIn.load());
        driver.InStop(midi::SurfaceIn.load());
        driver.InClose(midi::SurfaceIn.load());
        driver.WaitIdle();
    }

    void FaderRoad() {
        std::vector<double> latency;
        latency.reserve(kEvents);
        for (int i = 0; i < kEvents; ++i) {
            driver.ClearSent();
            const int raw = 1000 + (i * 7) % 14383;
            const auto status = static_cast<std::uint8_t>(0xB0 + i % 15);
            driver.InjectShortBytes(kSurface, status, 99, 0);
            driver.InjectShortBytes(kSurface, status, 98, static_cast<std::uint8_t>(i % 30));
            driver.InjectShortBytes(kSurface, status, 6, static_cast<std::uint8_t>(raw >> 7));
            driver.InjectShortBytes(kSurface, status, 38, static_cast<std::uint8_t>(raw & 0x7F));
            if (!AwaitSent(driver, kConsole, 1)) {
                std::printf("fader road: MSC SET missing at event %d\n", i);
                return;
            }
            latency.push_back(
                Micros(g_entered.load(std::memory_order_acquire), driver.SentTo(kConsole)[0].at));
        }
        Report("fader move (NRPN) -> MSC SET bytes", latency);
    }

    void ConsoleRoad() {
        std::vector<double> first, complete;
        first.reserve(kEvents);
        complete.reserve(kEvents);
        for (int i = 0; i < kEvents; ++i) {
            driver.ClearSent();
            const int value = (i * 13) % 16384;
            const auto control = static_cast<std::uint8_t>(i % 30);
            driver.InjectSysEx(kConsole, {0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, control, 0x01,
                                          static_cast<std::uint8_t>(value & 0x7F),
                                          static_cast<std::uint8_t>(value >> 7), 0xF7});
            if (!AwaitSent(driver, kSurface, 5)) {
                std::printf("console road: surface messages missing at event %d\n", i);
                return;
            }
            const auto sent = driver.SentTo(kSurface);
            const auto entered = g_entered.load(std::memory_order_acquire);
            first.push_back(Micros(entered, sent.front().at));
            complete.push_back(Micros(entered, sent.back().at));
        }
        Report("console MSC SET -> first surface message", first);
        Report("console MSC SET -> all 5 surface messages", complete);
    }

    void Resend() {
        Store(PageVisited[2], 1);
        for (int i = 0; i < 30; ++i)
            Store(FaderStore[30 + i], 500 * i);
        std::vector<double> latency;
        latency.reserve(kResends);
        for (int i = 0; i < kResends; ++i) {
            driver.ClearSent();
            const auto start = Clock::now().time_since_epoch().count();
            PostEvent([](ControlEvent& e) { e.NewPage = 2; });
            if (!AwaitSent(driver, kSurface, 150)) {
                std::printf("resend: surface messages missing at %d\n", i);
                return;
            }
            latency.push_back(Micros(start, driver.SentTo(kSurface).back().at));
        }
        Report("page change -> resend of a visited page (150)", latency);
    }
};

}  // namespace

int main() {
    Bench bench;
    bench.FaderRoad();
    // Past the last moves' hold-off and the time within which a console level may still be
    // taken for the answer to one of them (and dropped), so console levels reach the motors.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    bench.ConsoleRoad();
    bench.Resend();
    return 0;
}
