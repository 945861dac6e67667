// A console that answers the bridge's own levels late, against the motor faders. The hand ramps
// surface fader 2 over two thirds of its travel in one second (a move every 10 ms) over the
// in-memory driver with the dispatcher thread live; a stand-in console answers every MSC SET with
// the same SET 0, 100, 300, 600 or 1,000 ms later. Printed per delay: the motor messages that fader
// got after the hand stopped, how many of them pull it away from where the hand left it, and, two
// seconds after the hand stopped, the time from a console move of its own to the motor. Then the
// console moves another executor, with the hand idle and while it rides fader 3: the time from
// each of those SETs to the other fader's motor message, which the ride must not hold back.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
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
using Bytes = std::vector<std::uint8_t>;

using bench::kConsole;
using bench::kSurface;
constexpr int kFader = 2;      // surface fader, executor 3 of page 1
constexpr int kRounding = 82;  // a level the console reports within this is the hand's

Bytes Set(int control, int value) {
    return {0xF0,
            0x7F,
            0x7F,
            0x02,
            0x01,
            0x06,
            static_cast<std::uint8_t>(control),
            0x01,
            static_cast<std::uint8_t>(value & 0x7F),
            static_cast<std::uint8_t>((value >> 7) & 0x7F),
            0xF7};
}

struct Motor {
    int level = 0;
    Clock::time_point at;
};

// The motor levels fader kFader was sent, in order.
std::vector<Motor> MotorOf(const midi::FakeMidiDriver& driver) {
    std::vector<Motor> out;
    int fader = -1, msb = 0;
    for (const auto& s : driver.SentTo(kSurface)) {
        if (s.bytes[0] != 0xB9) continue;
        if (s.bytes[1] == 98) fader = s.bytes[2];
        if (s.bytes[1] == 6) msb = s.bytes[2];
        if (s.bytes[1] == 38 && fader == kFader) out.push_back({msb * 128 + s.bytes[2], s.at});
    }
    return out;
}

struct Run {
    int after_stop = 0;
    int pulls = 0;
    double console_move_ms = -1;
};

// The bridge over the in-memory driver with the dispatcher thread live.
struct Bridge {
    midi::FakeMidiDriver driver;
    std::vector<std::unique_ptr<midi::SysExBlock>> blocks;
    std::thread dispatcher;

    Bridge() {
        bench::OpenBenchPorts(driver, MidiInProc, &blocks);
        bench::SetSurfaceFaderRange();
        Store(StopRequested, 0u);
        dispatcher = std::thread(DispatcherThread, 0);
    }

    ~Bridge() {
        using namespace midi;
        Store(StopRequested, 1u);
        QueueSignal.Release();
        dispatcher.join();
        for (int device : {kSurface, kConsole}) {
            const MidiHandle in = driver.InHandle(device);
            driver.InStop(in);
            driver.InReset(in);
            driver.InClose(in);
        }
        driver.WaitIdle();
        SetDriver(nullptr);
        ResetPortState();
    }

    void MoveFader(int fader, int raw) {
        driver.InjectShortBytes(kSurface, 0xB0, 99, 0);
        driver.InjectShortBytes(kSurface, 0xB0, 98, static_cast<std::uint8_t>(fader));
        driver.InjectShortBytes(kSurface, 0xB0, 6, static_cast<std::uint8_t>(raw >> 7));
        driver.InjectShortBytes(kSurface, 0xB0, 38, static_cast<std::uint8_t>(raw & 0x7F));
    }
};

// The stand-in console: every SET the bridge sends comes back `delay_ms` after it left, until
// `stop`.
void AnswerLate(Bridge& b, int delay_ms, const std::atomic<bool>& stop) {
    std::size_t seen = 0;
    std::deque<std::pair<Clock::time_point, Bytes>> due;
    while (!stop.load()) {
        const auto sent = b.driver.SentTo(kConsole);
        for (; seen < sent.size(); ++seen) {
            if (sent[seen].bytes.size() != 11) continue;
            due.emplace_back(sent[seen].at + std::chrono::milliseconds(delay_ms), sent[seen].bytes);
        }
        while (!due.empty() && due.front().first <= Clock::now()) {
            b.driver.InjectSysEx(kConsole, due.front().second);
            due.pop_front();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

Run Measure(int delay_ms) {
    Bridge b;
    midi::FakeMidiDriver& driver = b.driver;
    std::atomic<bool> stop{false};
    std::thread console([&] { AnswerLate(b, delay_ms, stop); });

    const auto start = Clock::now();
    int hand = 0;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
        const int raw = 2000 + i * 100;
        b.MoveFader(kFader, raw);
        hand = ScaleFaderLevel(raw, 1000, 15383, 14383);
    }
    driver.WaitIdle();
    const auto stopped = Clock::now();
    const std::size_t before_stop = MotorOf(driver).size();

    Run run;
    std::this_thread::sleep_until(stopped + std::chrono::seconds(2));
    const auto motor = MotorOf(driver);
    for (std::size_t i = before_stop; i < motor.size(); ++i) {
        ++run.after_stop;
        if (std::abs(motor[i].level - std::clamp(hand, 1000, 15383)) > kRounding) ++run.pulls;
    }

    // The console moves the executor itself.
    const std::size_t shown = motor.size();
    const auto moved = Clock::now();
    driver.InjectSysEx(kConsole, Set(kFader, 3000));
    for (int i = 0; i < 2000; ++i) {
        const auto now_motor = MotorOf(driver);
        if (now_motor.size() > shown && now_motor.back().level == 3000) {
            run.console_move_ms =
                std::chrono::duration<double, std::milli>(now_motor.back().at - moved).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }

    stop.store(true);
    console.join();
    return run;
}

struct Latency {
    std::vector<double> ms;
    double At(double q) const {
        return ms.empty() ? -1
                          : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
    }
};

// The console moves executor 1.10 every 20 ms for two seconds: the time from each SET handed to
// the driver to its motor message, with the hand idle or riding fader kFader (a move every
// 10 ms, each answered by the console 100 ms later).
Latency MeasureOtherExecutor(bool riding) {
    constexpr int kOther = 9;  // surface fader of executor 1.10
    Bridge b;
    std::atomic<bool> stop{false};
    std::thread console([&] { AnswerLate(b, 100, stop); });
    std::thread hand([&] {
        const auto start = Clock::now();
        for (int i = 0; riding && !stop.load(); ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
            b.MoveFader(kFader, 2000 + (i * 37) % 12000);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Latency latency;
    for (int i = 0; i < 100; ++i) {
        const int level = 2000 + i * 97;
        const std::size_t before = b.driver.SentTo(kSurface).size();
        const auto sent_at = Clock::now();
        b.driver.InjectSysEx(kConsole, Set(kOther, level));
        for (int wait = 0; wait < 20000; ++wait) {
            const auto out = b.driver.SentTo(kSurface);
            bool found = false;
            for (std::size_t k = before; k + 2 < out.size(); ++k) {
                if (out[k].bytes[0] == 0xB9 && out[k].bytes[1] == 98 && out[k].bytes[2] == kOther &&
                    out[k + 1].bytes[2] * 128 + out[k + 2].bytes[2] == level) {
                    latency.ms.push_back(
                        std::chrono::duration<double, std::milli>(out[k + 2].at - sent_at).count());
                    found = true;
                    break;
                }
            }
            if (found) break;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        std::this_thread::sleep_until(sent_at + std::chrono::milliseconds(20));
    }
    stop.store(true);
    hand.join();
    console.join();
    std::sort(latency.ms.begin(), latency.ms.end());
    return latency;
}

}  // namespace

int main() {
    std::printf(
        "one-second ramp of surface fader 2, the console answering every SET late; after the "
        "hand stops:\n");
    for (int delay : {0, 100, 300, 600, 1000}) {
        const Run r = Measure(delay);
        std::printf(
            "  answers %4d ms late: motor messages %3d, pulling away from the hand %3d; a console "
            "move of its own 2 s later reaches the motor in ",
            delay, r.after_stop, r.pulls);
        if (r.console_move_ms < 0) {
            std::printf("NEVER (1 s)\n");
        } else {
            std::printf("%.2f ms\n", r.console_move_ms);
        }
    }
    std::printf(
        "the console moves executor 1.10 every 20 ms (100 moves); from its SET to the motor of "
        "surface fader 10:\n");
    for (bool riding : {false, true}) {
        const Latency l = MeasureOtherExecutor(riding);
        std::printf(
            "  %-46s p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu of 100 shown)\n",
            riding ? "while the hand rides fader 3 (answered 100 ms late):" : "the hand idle:",
            l.At(0.5), l.At(0.99), l.ms.empty() ? -1 : l.ms.back(), l.ms.size());
    }
    return 0;
}
