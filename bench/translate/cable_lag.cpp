// How far the console falls behind the hand when its MIDI cable is slower than the faders.
// Eight faders move together at 100 Hz for 2 s. Their NRPN messages are injected into the
// in-memory driver as the surface's input arrives and translated by MidiInProc on the driver's
// delivery thread, as in the program, at the real input road's cost; the console's line takes 0
// or 3.5 ms per MSC SET (a 31.25 kbit/s DIN cable), either as winmm does it (the send returns, the
// wait for the done flag takes the line's time) or as a paced driver does (the send itself blocks
// for it). Each case runs with the whole process pinned to one core and spread over every core.
// Printed per case: what a message cost the producer, SETs handed to the line, bytes a second
// beside the line's rate, the lag from the hand's last move to each executor's last level handed
// to the line (p50, max), and how many records each take-in of the dispatcher found queued.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/translate/bench_bridge.h"
#include "core/state.h"
#include "drivers/fake/device_fake.h"
#include "midi/ports.h"
#include "tests/translate/placement.h"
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
constexpr double kLineBytesPerSecond = 31250.0 / 10;  // 10 bits a byte on a DIN line

// The producer's own cost: MidiInProc timed on the delivery thread, and made to take at least as
// long as a message takes the program's real input road (ring, delivery thread, callback guard:
// about 5 us a message under Wine), so the producer competes for the cores as the real one does.
constexpr auto kRealMessageCost = std::chrono::microseconds(5);
std::atomic<std::int64_t> g_producer_ns{0};
std::atomic<std::int64_t> g_producer_messages{0};
void TimedMidiInProc(midi::MidiHandle port, std::uint32_t message, std::uintptr_t instance,
                     std::uintptr_t p1, std::uintptr_t p2) {
    const auto start = Clock::now();
    // The road's cost comes before the core sees the message.
    while (Clock::now() - start < kRealMessageCost) {
    }
    MidiInProc(port, message, instance, p1, p2);
    g_producer_ns +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    ++g_producer_messages;
}

std::vector<std::size_t> g_take_ins;  // dispatcher thread while it runs
void NoteTakeIn(std::size_t records) {
    g_take_ins.push_back(records);
}

enum class Line { kFast, kDoneFlag, kBlockingSend };
constexpr auto kSetTime = std::chrono::microseconds(3500);

struct Run {
    double producer_us = 0;
    std::size_t sent = 0;
    double bytes_per_second = 0;
    double lag_p50_ms = -1, lag_max_ms = -1;  // -1: some last level never handed to the line
    std::vector<std::size_t> take_ins;
};

template <typename T>
T Percentile(std::vector<T> v, double p) {
    if (v.empty()) return T{};
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

Run Measure(Line line, bool one_core) {
    using namespace midi;
    surfmix::testing::Placement placement(one_core);
    FakeMidiDriver driver;
    driver.long_message_busy = line == Line::kDoneFlag ? kSetTime : std::chrono::microseconds(0);
    bench::OpenBenchPorts(driver, TimedMidiInProc, nullptr);
    bench::SetSurfaceFaderRange();
    if (line == Line::kBlockingSend) {
        const MidiHandle console = ConsoleMidiOut.load();
        driver.on_call = [console](const std::string& op, MidiHandle port, int) {
            if (op == "OutLongMsg" && port == console) std::this_thread::sleep_for(kSetTime);
            return kNoError;
        };
    }
    g_producer_ns = 0;
    g_producer_messages = 0;
    g_take_ins.clear();
    g_take_ins.reserve(8192);
    SetTakeInObserver(NoteTakeIn);
    Store(StopRequested, 0u);
    std::thread dispatcher(DispatcherThread, 0);

    std::array<int, kFaders> last{};
    Clock::time_point last_move;
    const auto start = Clock::now();
    for (int tick = 0; tick < kTicks; ++tick) {
        std::this_thread::sleep_until(start + tick * kTick);
        for (int f = 0; f < kFaders; ++f) {
            const int raw = 1000 + (tick * 71 + f * 997) % 14384;
            driver.InjectShortBytes(kSurface, 0xB0, 99, 0);
            driver.InjectShortBytes(kSurface, 0xB0, 98, static_cast<std::uint8_t>(f));
            driver.InjectShortBytes(kSurface, 0xB0, 6, static_cast<std::uint8_t>(raw >> 7));
            driver.InjectShortBytes(kSurface, 0xB0, 38, static_cast<std::uint8_t>(raw & 0x7F));
            last[f] = ScaleFaderLevel(raw, 1000, 15383, 14383);
        }
        last_move = Clock::now();
    }
    // Every input translated and every SET finished; at most one line time for each queued.
    driver.WaitIdle();
    for (const auto deadline = Clock::now() + std::chrono::seconds(10);
         CoreRequestsHandled() < CoreRequestsPosted() && Clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    driver.WaitIdle();

    Run run;
    const auto sent = driver.SentTo(kConsole);
    run.sent = sent.size();
    // When the driver took it: a blocking send records it once its line time is over.
    auto handed = [line](const FakeMidiDriver::Sent& s) {
        return line == Line::kBlockingSend ? s.at - kSetTime : s.at;
    };
    std::array<int, kFaders> value{};
    std::array<Clock::time_point, kFaders> at{};
    value.fill(-1);
    for (const auto& s : sent) {
        const int f = s.bytes[6];
        if (f < kFaders) {
            value[f] = s.bytes[8] | (s.bytes[9] << 7);
            at[f] = handed(s);
        }
    }
    if (value == last) {
        std::vector<double> lags;
        for (const auto& t : at)
            lags.push_back(std::chrono::duration<double, std::milli>(t - last_move).count());
        run.lag_p50_ms = Percentile(lags, 0.5);
        run.lag_max_ms = *std::max_element(lags.begin(), lags.end());
    }
    if (sent.size() > 1) {
        const double seconds =
            std::chrono::duration<double>(sent.back().at - sent.front().at).count();
        run.bytes_per_second = seconds > 0 ? sent.size() * kMscSetLength / seconds : 0;
    }
    run.producer_us = g_producer_messages > 0
                          ? g_producer_ns.load() / 1000.0 / static_cast<double>(g_producer_messages)
                          : 0;

    Store(StopRequested, 1u);
    QueueSignal.Release();
    dispatcher.join();
    SetTakeInObserver(nullptr);
    run.take_ins = g_take_ins;
    driver.on_call = nullptr;
    driver.InStop(SurfaceIn.load());
    driver.InClose(SurfaceIn.load());
    driver.WaitIdle();
    SetDriver(nullptr);
    return run;
}

}  // namespace

int main() {
    std::printf(
        "8 faders at 100 Hz for 2 s (%d moves), the producer through MidiInProc on the driver's "
        "delivery thread; line rate %.0f bytes/s:\n",
        kFaders * kTicks, kLineBytesPerSecond);
    const struct {
        Line line;
        const char* name;
    } lines[] = {
        {Line::kFast, "fast line (reference)"},
        {Line::kDoneFlag, "3.5 ms a SET, done flag awaited"},
        {Line::kBlockingSend, "3.5 ms a SET, send blocks"},
    };
    for (const auto& l : lines) {
        for (const bool one_core : {true, false}) {
            const Run r = Measure(l.line, one_core);
            std::printf("  %-32s %-10s producer %.1f us/message, SET handed %zu, %6.0f bytes/s, ",
                        l.name, one_core ? "one core:" : "all cores:", r.producer_us, r.sent,
                        r.bytes_per_second);
            if (r.lag_max_ms < 0) {
                std::printf("a last level NEVER handed to the line");
            } else {
                std::printf("lag to each last level p50 %.1f ms max %.1f ms", r.lag_p50_ms,
                            r.lag_max_ms);
            }
            std::printf(", take-ins %zu (records p50 %zu p90 %zu max %zu)\n", r.take_ins.size(),
                        Percentile(r.take_ins, 0.5), Percentile(r.take_ins, 0.9),
                        r.take_ins.empty()
                            ? std::size_t{0}
                            : *std::max_element(r.take_ins.begin(), r.take_ins.end()));
        }
    }
    return 0;
}
