// The shipped Surfmix.exe under Wine with the console over one network cable: both MSC devices
// on the network (Winsock), only the surface on the test MIDI driver. One program run, in order.
// Another sender is the Linux run's to check (see msc_net_checks.h).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/system/msc_net_checks.h"
#include "tests/system/windows_harness.h"
#include "tests/system/windows_suite.h"

namespace surfmix::sim {
namespace {

// Ports of this test alone.
constexpr std::uint16_t kConsoleIn = 6024;
constexpr std::uint16_t kConsoleOut = 6025;
constexpr const char* kConsoleAddress = "127.0.0.1";

class WindowsMscNetTest : public WindowsBridgeSuite {
  protected:
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(
            StartSimulators(NetConsole(kConsoleIn, kConsoleOut, kConsoleAddress)));
        console_->SetEcho(30);  // a console that answers late
        ASSERT_NO_FATAL_FAILURE(Launch(NetSettings(kConsoleIn, kConsoleOut, kConsoleAddress)));
    }
    static void TearDownTestSuite() { EndSuite(); }

    // See msc_net_checks.h: under Wine every sender on the loopback is 127.0.0.1.
    static MscNetChecks Checks() {
        return MscNetChecks{*surface_, *console_, kConsoleOut, kConsoleAddress, nullptr};
    }
};

TEST_F(WindowsMscNetTest, LogsInAndSetsUpTheConsoleAsOnACableWithOnlyTheSurfaceOpen) {
    ASSERT_NO_FATAL_FAILURE(WaitForSetUp());
    Checks().ExpectSetUpAsToday();
    EXPECT_EQ(link_->OpenPorts(), (std::set<std::string>{"in BCF2000", "out BCF2000"}));
}

TEST_F(WindowsMscNetTest, AFaderMoveOnPagesOneAndTwoArrivesAsOneDatagram) {
    Checks().ExpectMoveAsOneDatagram(1);
    ShowPage(2);
    Checks().ExpectMoveAsOneDatagram(2);
}

TEST_F(WindowsMscNetTest, ConsoleDatagramsOfBothLengthKindsMoveTheMotors) {
    Checks().ExpectBothLengthKindsMoveMotors();
}

TEST_F(WindowsMscNetTest, AnotherSenderAndGarbageMoveNothing) {
    Checks().ExpectOthersAndGarbageMoveNothing();
}

TEST_F(WindowsMscNetTest, ButtonsAreNotSent) {
    Checks().ExpectNoNotes();
}

TEST_F(WindowsMscNetTest, ClosingTheWindowEndsWithZero) {
    ASSERT_NE(main_, nullptr);
    PostMessageA(main_, WM_CLOSE, 0, 0);
    DWORD code = 1234;
    ASSERT_TRUE(program_->WaitExit(20000, &code)) << "the program did not end";
    EXPECT_EQ(code, 0u);
}

}  // namespace
}  // namespace surfmix::sim
