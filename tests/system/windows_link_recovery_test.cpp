// The shipped Surfmix.exe under Wine riding out a console that goes away, as
// link_recovery_test.cpp does for Linux: the console closes the link and refuses connections for
// a few seconds, then listens again; the bridge logs in again by itself, sets the console up (a
// checkbox ticked meanwhile included), sets up the page shown and follows pages again. Closing
// the window during a retry ends the program at once; a login refused during recovery ends the
// retries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/windows_harness.h"
#include "tests/system/windows_suite.h"
#include "tools/sim/console_model.h"
#include "tools/sim/midi_link_host.h"
#include "tools/sim/midi_sim.h"

namespace surfmix::sim {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNoticeTitle = "MA2-Link";
constexpr std::uint16_t kConsolePort = 30000;

class WindowsLinkRecoveryTest : public WindowsBridgeSuite {
  protected:
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(StartSimulators());
        ASSERT_NO_FATAL_FAILURE(Launch());
        ASSERT_NO_FATAL_FAILURE(WaitForSetUp());
    }

    static void TearDownTestSuite() { EndSuite(); }
};

TEST_F(WindowsLinkRecoveryTest, TheConsoleGoesAwayAndTheLinkComesBackSetUp) {
    std::this_thread::sleep_for(250ms);
    ASSERT_NO_FATAL_FAILURE(ConsolePageUp(true));  // page 2

    console_->Telnet().Stop();  // closes the link and refuses connections for three seconds
    // The closed-connection message, once; the operator answers it, then fixes executor 4 while
    // the console is away.
    EXPECT_TRUE(wintest::AnswerOk(program_->Pid(), kNoticeTitle, 10000))
        << "no closed-connection message";
    wintest::ClickClient(main_, 150, 130);
    std::this_thread::sleep_for(3000ms);

    const long long to_setup = ConsoleBackAndSetUp(*console_, kConsolePort);
    ASSERT_GE(to_setup, 0);
    RecordProperty("listening_to_setup_ms", static_cast<int>(to_setup));

    ASSERT_NO_FATAL_FAILURE(ExpectSetUpAndShowAfterRelink(FixedLine({1, 4}), 4));
}

TEST_F(WindowsLinkRecoveryTest, PagesAreFollowedThroughABusyConsoleAndItsRestart) {
    ASSERT_NO_FATAL_FAILURE(ExpectPagesFollowedThroughABusyConsole(
        [] {
            console_->Telnet().Stop();
            EXPECT_TRUE(wintest::AnswerOk(program_->Pid(), kNoticeTitle, 10000))
                << "no closed-connection message";
        },
        [] { ASSERT_GE(ConsoleBackAndSetUp(*console_, kConsolePort), 0); }));
}

TEST_F(WindowsLinkRecoveryTest, ClosingTheWindowDuringARetryEndsTheProgramAtOnce) {
    // A console that takes the connection but never shows a prompt: the retry waits for one.
    auto options = console_->Telnet().GetOptions();
    options.silent = true;
    console_->Telnet().SetOptions(options);
    const int connections = console_->Telnet().Connections();
    ASSERT_TRUE(console_->Telnet().CloseConnection());
    EXPECT_TRUE(wintest::AnswerOk(program_->Pid(), kNoticeTitle, 10000));
    ASSERT_TRUE(
        Eventually([&] { return console_->Telnet().Connections() > connections; }, 10000ms));
    std::this_thread::sleep_for(200ms);

    const auto start = Clock::now();
    PostMessageA(main_, WM_CLOSE, 0, 0);
    DWORD code = 1234;
    ASSERT_TRUE(program_->WaitExit(20000, &code)) << "the program did not end";
    const long long ms = MsSince(start);
    std::printf("[ figures ] window closed during a retry to exit: %lld ms\n", ms);
    EXPECT_EQ(code, 0u);
    ExpectEveryMessageAccountedFor();
    EXPECT_LT(ms, 5000);  // the shutdown's own waits, not a console time-out
    options.silent = false;
    console_->Telnet().SetOptions(options);
}

TEST_F(WindowsLinkRecoveryTest, ALoginRefusedDuringRecoveryEndsTheRetries) {
    console_->Telnet().ClearRecords();
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_NO_FATAL_FAILURE(WaitForSetUp());
    auto options = console_->Telnet().GetOptions();
    options.password = "changed";
    console_->Telnet().SetOptions(options);
    const int connections = console_->Telnet().Connections();
    ASSERT_TRUE(console_->Telnet().CloseConnection());
    EXPECT_TRUE(wintest::AnswerOk(program_->Pid(), kNoticeTitle, 10000));
    ASSERT_TRUE(
        Eventually([&] { return console_->Telnet().Connections() == connections + 1; }, 10000ms));
    // The next retry would come 4 s after the first: none comes.
    std::this_thread::sleep_for(6000ms);
    EXPECT_EQ(console_->Telnet().Connections(), connections + 1);
    PostMessageA(main_, WM_CLOSE, 0, 0);
    DWORD code = 1234;
    EXPECT_TRUE(program_->WaitExit(20000, &code)) << "the program did not end";
    EXPECT_EQ(code, 0u);
    ExpectEveryMessageAccountedFor();
}

}  // namespace
}  // namespace surfmix::sim
