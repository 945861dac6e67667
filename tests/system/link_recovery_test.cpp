// The shipped Linux program riding out a console that goes away: the console closes the link and
// refuses connections for a few seconds, then listens again; the bridge logs in again by itself,
// sets the console up (a checkbox ticked meanwhile included), sets up the page shown and follows
// pages again. A login refused during recovery ends the retries; SIGTERM during a retry ends the
// program at once. JACK MIDI ports, the console's port 30000 and a real window under Xvfb, as in
// system_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "linux_bridge.h"
#include "tools/sim/console_model.h"
#include "tools/sim/midi_sim.h"

namespace surfmix::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kConsolePort = 30000;

class LinkRecoveryTest : public BridgeSuite {
  protected:
    static void SetUpTestSuite() { ASSERT_NO_FATAL_FAILURE(StartSuite("relink")); }

    static void TearDownTestSuite() { EndSuite(); }
};

TEST_F(LinkRecoveryTest, TheConsoleGoesAwayAndTheLinkComesBackSetUp) {
    ASSERT_NO_FATAL_FAILURE(WaitForSetUp());
    std::this_thread::sleep_for(250ms);
    ASSERT_NO_FATAL_FAILURE(ConsolePageUp(true));  // page 2, so the page shown is not the first

    // The console closes the link and refuses connections for three seconds.
    console_->Telnet().Stop();
    // The closed-connection message, once; the operator answers it (it is modal).
    const std::string notice = Shell(
        "timeout 5 xdotool search --sync --onlyvisible --name '^MA2-Link$' 2>/dev/null | head -1");
    ASSERT_FALSE(notice.empty()) << "no closed-connection message";
    Shell("xdotool windowfocus --sync " + notice + " key Return");
    EXPECT_TRUE(Eventually([] {
        return Shell("xdotool search --onlyvisible --name '^MA2-Link$' 2>/dev/null").empty();
    })) << "the closed-connection message did not close";
    // Meanwhile the operator fixes executor 4: the command fails, the tick is kept.
    const std::string window =
        Shell("xdotool search --sync --name '^911 = Doveze Vuz$' 2>/dev/null | head -1");
    ASSERT_FALSE(window.empty()) << "main window not found";
    Shell("xdotool mousemove --window " + window + " 150 130 click 1");
    std::this_thread::sleep_for(3000ms);

    const long long to_setup = ConsoleBackAndSetUp(*console_, kConsolePort);
    ASSERT_GE(to_setup, 0);
    RecordProperty("listening_to_setup_ms", static_cast<int>(to_setup));

    ASSERT_NO_FATAL_FAILURE(ExpectSetUpAndShowAfterRelink(FixedLine({1, 4}), 4));
    EXPECT_EQ(LogCount("console link: lost (closed by the console)"), 1u);
    EXPECT_EQ(LogCount("console link: linked again"), 1u);
    EXPECT_EQ(LogCount("tepid"), 0u);  // never the password
}

TEST_F(LinkRecoveryTest, PagesAreFollowedThroughABusyConsoleAndItsRestart) {
    ASSERT_NO_FATAL_FAILURE(ExpectPagesFollowedThroughABusyConsole(
        [] {
            console_->Telnet().Stop();
            const std::string notice = Shell(
                "timeout 5 xdotool search --sync --onlyvisible --name '^MA2-Link$' "
                "2>/dev/null | head -1");
            ASSERT_FALSE(notice.empty()) << "no closed-connection message";
            Shell("xdotool windowfocus --sync " + notice + " key Return");
        },
        [] { ASSERT_GE(ConsoleBackAndSetUp(*console_, kConsolePort), 0); }));
    EXPECT_EQ(LogCount("-> 2: named by the console when its link came back"), 1u);
}

TEST_F(LinkRecoveryTest, SigtermDuringARetryEndsTheProgramAtOnce) {
    // A console that takes the connection but never shows a prompt: the retry waits for one.
    auto options = console_->Telnet().GetOptions();
    options.silent = true;
    console_->Telnet().SetOptions(options);
    const int connections = console_->Telnet().Connections();
    ASSERT_TRUE(console_->Telnet().CloseConnection());
    ASSERT_TRUE(
        Eventually([&] { return console_->Telnet().Connections() > connections; }, 10000ms));
    std::this_thread::sleep_for(200ms);

    const auto start = Clock::now();
    ASSERT_EQ(kill(bridge_, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(WaitForExit(bridge_, &status, 10000ms)) << Backtraces(bridge_);
    const long long ms = MsSince(start);
    bridge_ = 0;
    std::printf("[ figures ] SIGTERM during a retry to exit: %lld ms\n", ms);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << LogTail(dir_);
    ExpectEveryMessageAccountedFor();
    // The shutdown's own waits, not a console time-out of 5 s.
    EXPECT_LT(ms, 3000);
    options.silent = false;
    console_->Telnet().SetOptions(options);
}

TEST_F(LinkRecoveryTest, ALoginRefusedDuringRecoveryEndsTheRetries) {
    console_->Telnet().ClearRecords();
    bridge_ = LaunchBridge(dir_);
    ASSERT_GT(bridge_, 0);
    ASSERT_NO_FATAL_FAILURE(WaitForSetUp());
    const size_t refusals = LogCount("console link: login refused");

    auto options = console_->Telnet().GetOptions();
    options.password = "changed";
    console_->Telnet().SetOptions(options);
    const int connections = console_->Telnet().Connections();
    ASSERT_TRUE(console_->Telnet().CloseConnection());
    ASSERT_TRUE(
        Eventually([&] { return console_->Telnet().Connections() == connections + 1; }, 10000ms));
    // The next retry would come 4 s after the first: none comes.
    std::this_thread::sleep_for(6000ms);
    EXPECT_EQ(console_->Telnet().Connections(), connections + 1);
    EXPECT_EQ(LogCount("console link: login refused"), refusals + 1);

    ASSERT_EQ(kill(bridge_, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(WaitForExit(bridge_, &status, 10000ms)) << Backtraces(bridge_);
    bridge_ = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << LogTail(dir_);
    ExpectEveryMessageAccountedFor();
}

}  // namespace
}  // namespace surfmix::sim
