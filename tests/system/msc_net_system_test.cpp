// The shipped Linux program with the console over one network cable: both MSC devices on the
// network, only the surface on JACK. Run twice: with a window under Xvfb, and without a display
// (SURFMIX_TEST_HEADLESS) as a service starts it. One program run, in order.
#include <gtest/gtest.h>

#include <cstdlib>

#include "linux_bridge.h"
#include "tests/system/msc_net_checks.h"

namespace surfmix::sim {
namespace {

// Ports of this test alone.
constexpr std::uint16_t kConsoleIn = 6014;
constexpr std::uint16_t kConsoleOut = 6015;

class MscNetSystemTest : public BridgeSuite {
  protected:
    static void SetUpTestSuite() {
        if (std::getenv("SURFMIX_TEST_HEADLESS") != nullptr) {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
        }
        ASSERT_NO_FATAL_FAILURE(StartSuite("msc-net", NetConsole(kConsoleIn, kConsoleOut),
                                           NetSettings(kConsoleIn, kConsoleOut)));
        console_->SetEcho(30);  // a console that answers late
    }
    static void TearDownTestSuite() { EndSuite(); }

    static MscNetChecks Checks() { return MscNetChecks{*surface_, *console_, kConsoleOut}; }
};

TEST_F(MscNetSystemTest, LogsInAndSetsUpTheConsoleAsOnACable) {
    WaitForSetUp();
    Checks().ExpectSetUpAsToday();
    if (std::getenv("SURFMIX_TEST_HEADLESS") != nullptr) {
        EXPECT_EQ(LogCount("console link: connecting in the background"), 1u) << "not headless";
    }
}

TEST_F(MscNetSystemTest, AFaderMoveOnPagesOneAndTwoArrivesAsOneDatagram) {
    Checks().ExpectMoveAsOneDatagram(1);
    ShowPage(2);
    Checks().ExpectMoveAsOneDatagram(2);
}

TEST_F(MscNetSystemTest, ConsoleDatagramsOfBothLengthKindsMoveTheMotors) {
    Checks().ExpectBothLengthKindsMoveMotors();
}

TEST_F(MscNetSystemTest, AnotherSenderAndGarbageMoveNothing) {
    EXPECT_EQ(Checks().ExpectOthersAndGarbageMoveNothing(), 301);
}

TEST_F(MscNetSystemTest, ButtonsAreNotSentAndTheTraceSaysSoOnce) {
    Checks().ExpectNoNotes();
    Checks().ExpectNoNotes();
    EXPECT_EQ(LogCount("buttons and encoders are not sent to the console"), 1u);
}

TEST_F(MscNetSystemTest, SigtermEndsWithZeroAndTheDropsAreCounted) {
    SigtermAndExpectCleanExit();
    EXPECT_EQ(LogCount("taken, 301 dropped (1 from another sender)"), 1u) << LogTail(dir_);
}

}  // namespace
}  // namespace surfmix::sim
