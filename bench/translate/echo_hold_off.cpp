// A console that answers the bridge's own levels late, against the motor faders. The hand ramps
// surface fader 2 over two thirds of its travel in one second (a move every 10 ms) over the
// in-memory driver with the dispatcher thread live; a stand-in console answers every MSC SET with
// the same SET 0, 100, 300, 600 or 1,000 ms later. Printed per delay: the motor messages that fader
// got after the hand stopped, how many of them pull it away from where the hand left it, and, two
// seconds after the hand stopped, the time from a console move of its own to the motor.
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

constexpr int kSurface = 0;
constexpr int kConsole = 1;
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

Run Measure(int delay_ms) {
    using namespace midi;
    FakeMidiDriver driver;
    driver.record_calls = false;
    driver.SetInputs({"BCF2000 Port 1", "Console MIDI In"});
    driver.SetOutputs({"BCF2000 Port 1", "Console MIDI Out"});
    SetDriver(&driver);
    ResetSharedState();
    ResetEventQueue();
    ResetMidiInState();
    ResetDispatcherState();
    Store(FaderLow, 1000);
    Store(FaderHigh, 15383);
    Store(FaderSpan, 14383);
    MidiHandle h = 0;
    driver.InOpen(&h, kSurface, MidiInProc, 0);
    SurfaceIn = h;
    driver.InStart(h);
    driver.OutOpen(&h, kSurface);
    SurfaceOut = h;
    driver.InOpen(&h, kConsole, MidiInProc, 0);
    ConsoleMidiIn = h;
    std::vector<std::unique_ptr<SysExBlock>> blocks;
    for (int i = 0; i < 64; ++i) {
        auto block = std::make_unique<SysExBlock>();
        block->header.lpData = block->data;
        block->header.dwBufferLength = kSysExBufferSize;
        driver.InPrepareHeader(h, &block->header);
        driver.InAddBuffer(h, &block->header);
        blocks.push_back(std::move(block));
    }
    driver.InStart(h);
    driver.OutOpen(&h, kConsole);
    ConsoleMidiOut = h;
    MscPrefix = {0xF0, 0x7F, 0x7F, 0x02, 0x01};
    MscOutHeader = MidiHeader{};
    MscOutHeader.lpData = MscOutBuffer.data();
    MscOutHeader.dwBufferLength = kMscOutBufferSize;
    driver.OutPrepareHeader(h, &MscOutHeader);
    std::thread dispatcher(DispatcherThread, 0);

    // The stand-in console: every SET the bridge sends comes back `delay_ms` after it left.
    std::atomic<bool> stop{false};
    std::thread console([&] {
        std::size_t seen = 0;
        std::deque<std::pair<Clock::time_point, Bytes>> due;
        while (!stop.load()) {
            const auto sent = driver.SentTo(kConsole);
            for (; seen < sent.size(); ++seen)
                due.emplace_back(sent[seen].at + std::chrono::milliseconds(delay_ms),
                                 sent[seen].bytes);
            while (!due.empty() && due.front().first <= Clock::now()) {
                driver.InjectSysEx(kConsole, due.front().second);
                due.pop_front();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    const auto start = Clock::now();
    int hand = 0;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
        const int raw = 2000 + i * 100;
        driver.InjectShortBytes(kSurface, 0xB0, 99, 0);
        driver.InjectShortBytes(kSurface, 0xB0, 98, kFader);
        driver.InjectShortBytes(kSurface, 0xB0, 6, static_cast<std::uint8_t>(raw >> 7));
        driver.InjectShortBytes(kSurface, 0xB0, 38, static_cast<std::uint8_t>(raw & 0x7F));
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
    return run;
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
    return 0;
}
