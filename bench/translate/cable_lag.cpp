// How far the console falls behind the hand when its MIDI cable is slower than the faders.
// Eight faders move together at 100 Hz for 2 s over the in-memory driver, whose long messages
// take a set time each (0, 0.3 and 3.5 ms: the last is an MSC SET on a 31.25 kbit/s cable).
// Printed per completion time: moves offered, MSC SET sent, and the lag from the last move to
// the console holding every last position (the end of the last message that carries it).
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench/translate/bench_bridge.h"
#include "core/state.h"
#include "drivers/fake/device_fake.h"
#include "midi/ports.h"
#include "translate/dispatcher.h"
#include "translate/encoders.h"
#include "translate/event_queue.h"
#include "translate/midi_in.h"

namespace {

using namespace surfmix;
using Clock = std::chrono::steady_clock;

using bench::kConsole;
using bench::kSurface;
constexpr int kFaders = 8;
constexpr int kTicks = 200;  // 2 s at 100 Hz
constexpr auto kTick = std::chrono::milliseconds(10);

struct Run {
    int offered = 0;
    size_t sent = 0;
    double lag_ms = -1;  // -1: some last position never reached the console
};

Run Measure(std::chrono::microseconds completion) {
    using namespace midi;
    FakeMidiDriver driver;
    driver.long_message_busy = completion;
    bench::OpenBenchPorts(driver, MidiInProc, nullptr);
    bench::SetSurfaceFaderRange();
    std::thread dispatcher(DispatcherThread, 0);

    Run run;
    std::array<int, kFaders> last{};
    Clock::time_point last_move;
    const auto start = Clock::now();
    for (int tick = 0; tick < kTicks; ++tick) {
        std::this_thread::sleep_until(start + tick * kTick);
        for (int f = 0; f < kFaders; ++f) {
            // Each fader sweeps up and down at its own pace.
            const double phase = tick * 0.05 + f * 0.7;
            const int raw = 1000 + static_cast<int>((std::sin(phase) + 1) / 2 * 14383);
            driver.InjectShortBytes(kSurface, 0xB0, 99, 0);
            driver.InjectShortBytes(kSurface, 0xB0, 98, static_cast<std::uint8_t>(f));
            driver.InjectShortBytes(kSurface, 0xB0, 6, static_cast<std::uint8_t>(raw >> 7));
            driver.InjectShortBytes(kSurface, 0xB0, 38, static_cast<std::uint8_t>(raw & 0x7F));
            last[f] = ScaleFaderLevel(raw, 1000, 15383, 14383);
            ++run.offered;
        }
        last_move = Clock::now();
    }

    // Until every executor's last message carries its last position, at most 5 s.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::array<int, kFaders> value{};
        std::array<Clock::time_point, kFaders> at{};
        value.fill(-1);
        const auto sent = driver.SentTo(kConsole);
        for (const auto& s : sent) {
            const int f = s.bytes[6];
            if (f < kFaders) {
                value[f] = s.bytes[8] | (s.bytes[9] << 7);
                at[f] = s.at;
            }
        }
        if (value == last) {
            const auto holding = *std::max_element(at.begin(), at.end()) + completion;
            run.lag_ms = std::chrono::duration<double, std::milli>(holding - last_move).count();
            run.sent = sent.size();
            break;
        }
        if (Clock::now() > deadline) {
            run.sent = sent.size();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    Store(StopRequested, 1u);
    QueueSignal.Release();
    dispatcher.join();
    driver.InStop(SurfaceIn.load());
    driver.InClose(SurfaceIn.load());
    driver.WaitIdle();
    SetDriver(nullptr);
    return run;
}

}  // namespace

int main() {
    std::printf("8 faders at 100 Hz for 2 s, console long messages taking:\n");
    for (auto completion : {std::chrono::microseconds(0), std::chrono::microseconds(300),
                            std::chrono::microseconds(3500)}) {
        const Run r = Measure(completion);
        std::printf("  %4.1f ms: moves offered %d, MSC SET sent %zu, ", completion.count() / 1000.0,
                    r.offered, r.sent);
        if (r.lag_ms < 0) {
            std::printf("last positions NOT reached within 5 s\n");
        } else {
            std::printf(
                "lag from the last move to the console holding every last position "
                "%.1f ms\n",
                r.lag_ms);
        }
    }
    return 0;
}
