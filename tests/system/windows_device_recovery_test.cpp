// The shipped Surfmix.exe under Wine while the surface is unplugged and plugged in again through
// the test MIDI driver (tests/winmm_driver): the bridge closes the surface's ports and keeps the
// console's working, stores the console's moves meanwhile, and once the surface is back opens its
// ports again and puts all 30 motor faders of the current page where the show is. One program
// run, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "tests/system/windows_harness.h"
#include "tests/system/windows_suite.h"
#include "tools/sim/console_model.h"
#include "tools/sim/midi_link_host.h"
#include "tools/sim/midi_sim.h"

namespace surfmix::sim {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSurface = kSurfaceName;
constexpr int kFaders = 30;

class WindowsDeviceRecoveryTest : public WindowsBridgeSuite {
  protected:
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(StartSimulators());
        ASSERT_NO_FATAL_FAILURE(Launch());
        ASSERT_NO_FATAL_FAILURE(WaitForSetUp());
        ASSERT_TRUE(Eventually([] { return surface_->TotalNrpn() >= kFaders; }));
    }

    static void TearDownTestSuite() { EndSuite(); }

    // How often the program opened (or closed) a port of the surface, by direction.
    static int SurfacePortEvents(bool input, bool opened) {
        int n = 0;
        for (const auto& e : link_->PortEvents())
            n += e.input == input && e.opened == opened && e.name == kSurface ? 1 : 0;
        return n;
    }
};

TEST_F(WindowsDeviceRecoveryTest, TheSurfaceUnpluggedAndPluggedInAgainGetsTheCurrentPagesFaders) {
    ASSERT_NO_FATAL_FAILURE(GoToPageTwoAndMove());

    ASSERT_TRUE(link_->SetPresent(kSurface, false));
    ASSERT_TRUE(Eventually([] {
        return SurfacePortEvents(true, false) == 1 && SurfacePortEvents(false, false) == 1;
    })) << "the surface's ports were not closed";
    const auto levels = MoveOnConsoleWhileSurfaceAway();
    EXPECT_EQ(link_->OpenPorts(), (std::set<std::string>{std::string("in ") + kConsoleIn,
                                                         std::string("out ") + kConsoleOut}));
    surface_->Clear();  // a surface plugged in again knows no positions
    const auto back = Clock::now();
    ASSERT_TRUE(link_->SetPresent(kSurface, true));
    const double ms = WaitForRestore(*surface_, levels, back, 10000);
    std::printf(
        "[ figures ] surface plugged in to its 30 faders restored: %.1f ms (looked at "
        "once a second)\n",
        ms);
    EXPECT_EQ(SurfacePortEvents(true, true), 2);
    EXPECT_EQ(SurfacePortEvents(false, true), 2);

    ExpectMovesBothWays();
}

// Unplugged and plugged in again between two looks: the names are as before, but the old handles
// belong to a device that is gone.
TEST_F(WindowsDeviceRecoveryTest, ASurfaceUnpluggedAndPluggedInAtOnceIsRestoredToo) {
    std::this_thread::sleep_for(250ms);
    console_->MoveExecutor({2, 12}, 7000);
    std::this_thread::sleep_for(100ms);
    const int opened = SurfacePortEvents(false, true);
    const auto levels = ShowLevels(2);
    EXPECT_EQ(levels[11], 7000);
    surface_->Clear();
    const auto back = Clock::now();
    ASSERT_TRUE(link_->SetPresent(kSurface, false));
    ASSERT_TRUE(link_->SetPresent(kSurface, true));
    const double ms = WaitForRestore(*surface_, levels, back, 10000);
    std::printf(
        "[ figures ] surface unplugged and plugged in at once to its 30 faders restored: "
        "%.1f ms\n",
        ms);
    EXPECT_EQ(SurfacePortEvents(false, true), opened + 1);
    EXPECT_EQ(MoveAndReceive(3, 8192).executor, (Executor{2, 4}));
}

TEST_F(WindowsDeviceRecoveryTest, ClosingTheWindowStillShutsDownWithEveryPortClosed) {
    ASSERT_NE(main_, nullptr);
    PostMessageA(main_, WM_CLOSE, 0, 0);
    DWORD code = 1234;
    ASSERT_TRUE(program_->WaitExit(20000, &code)) << "the program did not end";
    EXPECT_EQ(code, 0u);
    ExpectEveryMessageAccountedFor();
    EXPECT_TRUE(link_->WaitForDisconnect(5000));
    EXPECT_TRUE(link_->OpenPorts().empty()) << link_->OpenPorts().size() << " ports left open";
}

}  // namespace
}  // namespace surfmix::sim
