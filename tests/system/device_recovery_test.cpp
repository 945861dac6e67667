// The shipped Linux program against the simulator while the surface's JACK client leaves and
// comes back: the bridge closes the surface's ports and keeps the console's working, stores the
// console's moves meanwhile, and on the surface's return opens its ports again and puts all 30
// motor faders of the current page where the show is. One program run, in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "linux_bridge.h"
#include "tools/sim/console_model.h"
#include "tools/sim/midi_sim.h"

namespace surfmix::sim {
namespace {

using namespace std::chrono_literals;

constexpr int kFaders = 30;

class DeviceRecoveryTest : public BridgeSuite {
  protected:
    static inline std::vector<double> restore_ms_;

    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(StartSuite("devices"));
        ASSERT_NO_FATAL_FAILURE(WaitForSetUp());
        ASSERT_TRUE(Eventually([] { return surface_->TotalNrpn() >= kFaders; }));
    }

    static void TearDownTestSuite() { EndSuite(); }

    // Brings the surface back and waits until all its motor faders stand at `levels`; returns
    // the milliseconds from its return, or -1 when they did not. The 30 levels of a restore
    // often go out in one cycle: one lost in a lost JACK cycle is the transport's, so the
    // surface leaves once more and comes back (at most three times, counted in returns_); a
    // restore lost without one is the bridge's.
    static double ReturnAndWaitForRestore(const FaderLevels& levels) {
        returns_ = 0;
        for (int attempt = 1;; ++attempt) {
            surface_->Clear();  // a surface plugged in again knows no positions
            const unsigned lost = TransportLostCycles();
            const auto back = Clock::now();
            std::string error;
            if (!surface_->Open("BCF2000", &error)) {
                ADD_FAILURE() << error;
                return -1;
            }
            ++returns_;
            const double ms = WaitForRestore(*surface_, levels, back, 5000, false);
            if (ms >= 0) {
                restore_ms_.push_back(ms);
                return ms;
            }
            const unsigned cycles = TransportLostCycles() - lost;
            if (cycles == 0 || attempt >= 3) {
                WaitForRestore(*surface_, levels, back, 0);  // says where each fader stands
                ADD_FAILURE() << cycles << " JACK cycles lost meanwhile; the program's trace:\n"
                              << LogTail(dir_);
                return -1;
            }
            std::printf(
                "[ figures ] a restore lost while JACK lost %u cycles; the surface "
                "leaves and comes back again\n",
                cycles);
            const size_t gone = LogCount("MIDI: surface out lost (BCF2000:");
            surface_->Close();
            Eventually([&] { return LogCount("MIDI: surface out lost (BCF2000:") > gone; });
        }
    }
    static inline int returns_ = 0;  // the surface's returns in the last ReturnAndWaitForRestore
};

TEST_F(DeviceRecoveryTest, TheSurfaceLeavingAndComingBackGetsTheCurrentPagesFadersBack) {
    ASSERT_NO_FATAL_FAILURE(GoToPageTwoAndMove());

    surface_->Close();
    ASSERT_TRUE(Eventually([] { return LogCount("MIDI: surface out lost (BCF2000:") == 1; }))
        << LogTail(dir_);
    EXPECT_EQ(LogCount("MIDI: surface in lost (BCF2000:"), 1u);
    const auto levels = MoveOnConsoleWhileSurfaceAway();
    const double ms = ReturnAndWaitForRestore(levels);
    std::printf("[ figures ] surface back to its 30 faders restored: %.1f ms\n", ms);
    EXPECT_EQ(LogCount("MIDI: surface out back (BCF2000:"), static_cast<size_t>(returns_));
    EXPECT_EQ(LogCount("MIDI: surface in back (BCF2000:"), static_cast<size_t>(returns_));
    EXPECT_EQ(LogCount("MIDI: console"), 0u) << "the console's ports were touched";

    ExpectMovesBothWays();
}

// Gone and back before the bridge looks: its old connection went with the device.
TEST_F(DeviceRecoveryTest, ASurfaceThatLeavesAndReturnsAtOnceIsRestoredToo) {
    std::this_thread::sleep_for(250ms);
    console_->MoveExecutor({2, 12}, 7000);
    std::this_thread::sleep_for(100ms);
    const size_t backs = LogCount("MIDI: surface out back (BCF2000:");
    surface_->Close();
    const auto levels = ShowLevels(2);
    EXPECT_EQ(levels[11], 7000);
    const double ms = ReturnAndWaitForRestore(levels);
    std::printf("[ figures ] surface gone and back at once to its 30 faders restored: %.1f ms\n",
                ms);
    EXPECT_EQ(LogCount("MIDI: surface out back (BCF2000:"), backs + returns_);
    EXPECT_EQ(MoveAndReceive(3, 8192).executor, (Executor{2, 4}));
}

// The hand's move of fixed fader 0 on page 2 is executor 1.1's level: a surface plugged in
// again gets it back on that fader.
TEST_F(DeviceRecoveryTest, AFixedFadersMoveComesBackOnItWhenTheSurfaceReturns) {
    std::this_thread::sleep_for(250ms);  // past any hold-off
    ASSERT_EQ(console_->Page(), 2);
    EXPECT_EQ(MoveAndReceive(0, 12000).executor, (Executor{1, 1}));
    EXPECT_TRUE(Eventually([] { return console_->Level({1, 1}) == Scaled(12000); }));
    const size_t lost = LogCount("MIDI: surface out lost (BCF2000:");
    surface_->Close();
    ASSERT_TRUE(Eventually([&] {
        return LogCount("MIDI: surface out lost (BCF2000:") == lost + 1;
    })) << LogTail(dir_);
    const auto levels = ShowLevels(2);
    EXPECT_EQ(levels[0], Scaled(12000));
    const double ms = ReturnAndWaitForRestore(levels);
    std::printf("[ figures ] surface back with the hand's level of its fixed fader: %.1f ms\n", ms);
}

TEST_F(DeviceRecoveryTest, SigtermStillShutsDownInOrderWithExitCodeZero) {
    ASSERT_NO_FATAL_FAILURE(SigtermAndExpectCleanExit());
    if (!restore_ms_.empty()) {
        std::printf("[ figures ] restores measured: %zu, slowest %.1f ms\n", restore_ms_.size(),
                    *std::max_element(restore_ms_.begin(), restore_ms_.end()));
    }
}

}  // namespace
}  // namespace surfmix::sim
