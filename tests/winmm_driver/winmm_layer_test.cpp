// The program's winmm layer and port layer on the test MIDI driver (loaded as this program's
// winmm.dll), which refuses and reports what the system forbids: a winmm call from inside its
// callback, a close that fails, a failing call of any kind.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "drivers/device_platform.h"
#include "midi/ports.h"
#include "tools/sim/midi_link_host.h"
#include "tools/sim/midi_link_protocol.h"
#include "translate/encoders.h"
#include "translate/event_queue.h"
#include "translate/input_logic.h"
#include "translate/midi_in.h"

namespace surfmix::midi {
namespace {

using namespace std::chrono_literals;
using sim::Bytes;

template <typename Predicate>
bool Eventually(Predicate p, std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!p()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class WinmmLayerTest : public ::testing::Test {
  protected:
    static inline sim::MidiLinkHost* link_ = nullptr;
    static inline std::unique_ptr<sim::MidiPorts> console_;
    static inline std::mutex out_mutex_;
    static inline std::vector<Bytes> out_;
    static inline std::unique_ptr<MidiDriver> driver_;

    static void SetUpTestSuite() {
        link_ = new sim::MidiLinkHost;
        std::string error;
        ASSERT_TRUE(link_->Start(0, &error)) << error;
        console_ = link_->Open("Console", "Console", [](const Bytes& m, auto, auto) {
            std::lock_guard<std::mutex> hold(out_mutex_);
            out_.push_back(m);
        });
        // Before the first winmm call, which connects the driver.
        SetEnvironmentVariableA(sim::link::kPortVariable, std::to_string(link_->Port()).c_str());
        driver_ = MakeWinmmDriver();
        SetDriver(driver_.get());
        ASSERT_TRUE(Eventually([] { return driver_->InCount() == 1 && driver_->OutCount() == 1; }));
    }

    static void TearDownTestSuite() {
        SetDriver(nullptr);
        console_.reset();
        delete link_;  // the driver's threads live on to the process end
    }

    void SetUp() override {
        ResetSharedState();
        ResetPortState();
        ResetEventQueue();
        ResetMscSender();
        SetEnvironmentVariableA("SURFMIX_TEST_MIDI_DONE", nullptr);
        link_->SetCableTime(0);
        link_->ClearRecords();
        std::lock_guard<std::mutex> hold(out_mutex_);
        out_.clear();
    }

    // Everything the driver reported, up to now: a call bound to fail marks the end.
    static std::vector<std::string> Reported() {
        driver_->OutShortMsg(0xBAD0, 0x90);
        const std::string mark = "midiOutShortMsg 5";
        auto has_mark = [&] {
            auto calls = link_->FailedCalls();
            return std::find(calls.begin(), calls.end(), mark) != calls.end();
        };
        EXPECT_TRUE(Eventually(has_mark));
        auto calls = link_->FailedCalls();
        calls.erase(std::find(calls.begin(), calls.end(), mark));
        link_->ClearRecords();
        return calls;
    }

    static std::size_t Sent() {
        std::lock_guard<std::mutex> hold(out_mutex_);
        return out_.size();
    }

    static MidiHandle OpenConsoleOut() {
        MidiHandle h = 0;
        EXPECT_EQ(driver_->OutOpen(&h, 0), kNoError);
        ConsoleMidiOut.store(h);
        // As the opening and a reopen do.
        MscOutHeader.lpData = MscOutBuffer.data();
        MscOutHeader.dwBufferLength = kMscOutBufferSize;
        EXPECT_EQ(driver_->OutPrepareHeader(h, &MscOutHeader), kNoError);
        return h;
    }
};

// The console input's whole life: its reset hands 513 buffers back, which the bridge
// unprepares; nothing of it may happen inside the driver's callback, and nothing may fail.
TEST_F(WinmmLayerTest, TheConsoleInputOpensAndClosesWithoutAFailureOrACallInsideTheCallback) {
    MidiHandle h = 0;
    ASSERT_EQ(OpenConsoleIn(&h, 0, MidiInProc), kNoError);
    ConsoleMidiIn.store(h);
    ASSERT_EQ(QueueSysExBuffers(), 1);
    ASSERT_EQ(driver_->InStart(h), kNoError);
    EXPECT_NE(link_->SendStamped(
                  "Console",
                  Bytes{0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x03, 0x01, 0x10, 0x27, 0xF7}, 2000),
              0u);
    EXPECT_TRUE(Eventually([] {
        std::lock_guard<std::recursive_mutex> hold(QueueLock);
        return EventQueue.size() == 1;
    }));
    ClosePort(PortRole::kConsoleIn);
    EXPECT_TRUE(Eventually([] { return link_->OpenPorts().empty(); }));
    EXPECT_EQ(Reported(), std::vector<std::string>{});
}

// The console's device leaves while an MSC SET still plays on its slow cable: the close must
// not fail on it, and once the device is back and its port open again, MSC SETs go out again.
TEST_F(WinmmLayerTest, AConsoleOutputLostWithAMessagePlayingTakesMscSetsOnceBack) {
    link_->SetCableTime(5000000);
    std::this_thread::sleep_for(100ms);  // the setting reaches the driver
    OpenConsoleOut();
    SendMscSet(1, 1, 100);  // its wait gives up: still playing
    link_->SetPresent("Console", false);
    ASSERT_TRUE(Eventually([] { return driver_->OutCount() == 0; }));
    ClosePort(PortRole::kConsoleOut);
    ConsoleMidiOut.store(0);
    EXPECT_TRUE(Eventually([] { return link_->OpenPorts().empty(); }));

    link_->SetCableTime(0);
    link_->SetPresent("Console", true);
    ASSERT_TRUE(Eventually([] { return driver_->OutCount() == 1; }));
    const std::size_t before = Sent();
    OpenConsoleOut();
    SendMscSet(1, 2, 200);
    EXPECT_TRUE(Eventually([&] { return Sent() > before; }, 2000ms));
    ClosePort(PortRole::kConsoleOut);
    EXPECT_EQ(Reported(), std::vector<std::string>{});
}

// However the driver tells of a finished long message (MOM_DONE later, MOM_DONE from inside
// midiOutLongMsg, or the done flag alone), each MSC SET goes out and its wait ends with it, not
// at the wait's 100 ms bound.
TEST_F(WinmmLayerTest, EachLongMessageWaitEndsWhenTheMessageIsDone) {
    for (const char* mode : {"later", "inside", "never"}) {
        SCOPED_TRACE(mode);
        SetEnvironmentVariableA("SURFMIX_TEST_MIDI_DONE", mode);
        {
            std::lock_guard<std::mutex> hold(out_mutex_);
            out_.clear();
        }
        const MidiHandle h = OpenConsoleOut();
        constexpr int kSets = 20;
        const auto start = std::chrono::steady_clock::now();
        for (int fader = 1; fader <= kSets; ++fader)
            SendMscSet(1, static_cast<std::int16_t>(fader), 1000);
        const auto took = std::chrono::steady_clock::now() - start;
        // Waits that ran to their bound would take 2 s together.
        EXPECT_LT(took, 1000ms);
        EXPECT_TRUE(Eventually([] { return Sent() == kSets; }));
        {
            std::lock_guard<std::mutex> hold(out_mutex_);
            for (int i = 0; i < static_cast<int>(out_.size()); ++i) {
                ASSERT_EQ(out_[i].size(), 11u);
                EXPECT_EQ(out_[i][6], i);  // executor index, in order
            }
        }
        EXPECT_EQ(driver_->OutUnprepareHeader(h, &MscOutHeader), kNoError);
        ClosePort(PortRole::kConsoleOut);
        ConsoleMidiOut.store(0);
        EXPECT_EQ(Reported(), std::vector<std::string>{});
    }
}

// The bridge's input callback, watched: which threads call it, and how many at once.
struct CallWatch {
    static inline std::atomic<int> inside{0};
    static inline std::atomic<int> most{0};
    static inline std::mutex mutex;
    static inline std::set<std::thread::id> threads;

    static void Reset() {
        inside = most = 0;
        std::lock_guard<std::mutex> hold(mutex);
        threads.clear();
    }
    static void Proc(MidiHandle port, std::uint32_t message, std::uintptr_t instance,
                     std::uintptr_t param1, std::uintptr_t param2) {
        // Open and close come inside those calls, before and after all input.
        const bool input = message != 0x3C1 && message != 0x3C2;
        if (input) {
            const int now = ++inside;
            int was = most.load();
            while (now > was && !most.compare_exchange_weak(was, now)) {
            }
            std::lock_guard<std::mutex> hold(mutex);
            threads.insert(std::this_thread::get_id());
        }
        MidiInProc(port, message, instance, param1, param2);
        if (input) --inside;
    }
};

// An input closed while the bridge's callback is stuck (behind QueueLock, longer than the
// close's wait for it): what came before the close still reaches the bridge, in order and from
// one thread; every buffer comes back to the bridge, the device closes without a failing call,
// and nothing waits in the driver.
TEST_F(WinmmLayerTest, AnInputClosedWhileTheBridgeIsStuckHandsOverWhatCameInOrderFromOneThread) {
    const Bytes first_set{0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x02, 0x01, 0x10, 0x27, 0xF7};
    const Bytes last_set{0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x05, 0x01, 0x00, 0x40, 0xF7};
    for (PortRole role : {PortRole::kSurfaceIn, PortRole::kConsoleIn}) {
        const bool console = role == PortRole::kConsoleIn;
        SCOPED_TRACE(console ? "console in" : "surface in");
        ResetSharedState();
        ResetMidiInState();
        ResetEventQueue();
        CallWatch::Reset();
        Store(FaderLow, 1000);  // the surface's range, as the start-up sets it
        Store(FaderHigh, 15383);
        Store(FaderSpan, 14383);
        MidiHandle h = 0;
        if (console) {
            ASSERT_EQ(OpenConsoleIn(&h, 0, &CallWatch::Proc), kNoError);
            ConsoleMidiIn.store(h);
            ASSERT_EQ(QueueSysExBuffers(), 1);
        } else {
            ASSERT_EQ(driver_->InOpen(&h, 0, &CallWatch::Proc, 0), kNoError);
            SurfaceIn.store(h);
        }
        ASSERT_EQ(driver_->InStart(h), kNoError);

        std::atomic<bool> held{false};
        std::thread dispatcher([&held] {
            std::lock_guard<std::recursive_mutex> hold(QueueLock);
            held = true;
            std::this_thread::sleep_for(1500ms);
        });
        ASSERT_TRUE(Eventually([&] { return held.load(); }));
        if (console) {
            console_->Send(first_set);
            console_->Send(last_set);
        } else {
            // Fader 3 moved three times: the last is where the hand left it.
            for (int msb : {20, 40, 60})
                for (Bytes m : {Bytes{0xB0, 99, 0}, Bytes{0xB0, 98, 3}, Bytes{0xB0, 6, 0},
                                Bytes{0xB0, 38, 0}}) {
                    if (m[1] == 6) m[2] = static_cast<std::uint8_t>(msb);
                    console_->Send(m);
                }
        }
        ASSERT_TRUE(Eventually([] { return CallWatch::inside.load() == 1; }));
        std::this_thread::sleep_for(200ms);  // the rest waits in the port's ring
        const auto start = std::chrono::steady_clock::now();
        ClosePort(role);
        const auto took = std::chrono::steady_clock::now() - start;
        PortHandle(role).store(0);
        dispatcher.join();
        std::printf("[ figures ] close with the bridge stuck 1.5 s: %.0f ms\n",
                    std::chrono::duration<double, std::milli>(took).count());

        EXPECT_EQ(CallWatch::most.load(), 1) << "two threads in the bridge's callback at once";
        {
            std::lock_guard<std::mutex> hold(CallWatch::mutex);
            EXPECT_EQ(CallWatch::threads.size(), 1u);
        }
        std::vector<int> got;
        {
            std::lock_guard<std::recursive_mutex> hold(QueueLock);
            for (const ControlEvent& e : EventQueue)
                got.push_back(console ? e.FeedbackExecutor : e.MscValue);
        }
        if (console) {
            const auto a = ParseMscSet(first_set.data(), first_set.size());
            const auto b = ParseMscSet(last_set.data(), last_set.size());
            EXPECT_EQ(got, (std::vector<int>{a->control, b->control}));
            // Every block came back to the bridge and was freed.
            EXPECT_TRUE(std::all_of(SysExInBuffers.begin(), SysExInBuffers.end(),
                                    [](SysExBlock* b) { return b == nullptr; }));
        } else {
            EXPECT_EQ(got.size(), 3u) << "moves lost";
            EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
        }
        EXPECT_TRUE(Eventually([] { return link_->OpenPorts().empty(); }));
        EXPECT_EQ(Reported(), std::vector<std::string>{});
    }
}

// The driver gives a closed input's handle value to the output opened next (Wine's winmm does):
// that output's device leaving must still be seen, and a closed port's value must not pass for
// an input's.
TEST_F(WinmmLayerTest, AnOutputOnAClosedInputsHandleValueIsSeenGone) {
    MidiHandle in = 0;
    ASSERT_EQ(driver_->InOpen(&in, 0, &MidiInProc, 0), kNoError);
    SurfaceIn.store(in);
    ASSERT_EQ(driver_->InStart(in), kNoError);
    ClosePort(PortRole::kSurfaceIn);
    SurfaceIn.store(0);
    const MidiHandle out = OpenConsoleOut();
    ASSERT_EQ(out, in) << "the driver did not give the value again";
    EXPECT_TRUE(driver_->PortAlive(out));
    link_->SetPresent("Console", false);
    EXPECT_TRUE(Eventually([] { return driver_->OutCount() == 0; }));
    EXPECT_FALSE(driver_->PortAlive(out));
    ClosePort(PortRole::kConsoleOut);
    ConsoleMidiOut.store(0);
    link_->SetPresent("Console", true);
    ASSERT_TRUE(Eventually([] { return driver_->OutCount() == 1; }));
    EXPECT_EQ(Reported(), std::vector<std::string>{});
}

}  // namespace
}  // namespace surfmix::midi
