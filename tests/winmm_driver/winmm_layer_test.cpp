// The program's winmm layer and port layer on the test MIDI driver (loaded as this program's
// winmm.dll), which refuses and reports what the system forbids: a winmm call from inside its
// callback, a close that fails, a failing call of any kind.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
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

}  // namespace
}  // namespace surfmix::midi
