// The shipped Linux program with the console over one network cable: both MSC devices on the
// network, only the surface on JACK. Run twice: with a window under Xvfb, and without a display
// (SURFMIX_TEST_HEADLESS) as a service starts it. One program run, in order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "linux_bridge.h"
#include "tests/system/msc_net_checks.h"

namespace surfmix::sim {
namespace {

// Ports of this test alone.
constexpr std::uint16_t kConsoleIn = 6014;
constexpr std::uint16_t kConsoleOut = 6015;

// Datagrams the kernel dropped for a UDP socket on `port` because its buffer was full: they
// never reached the bridge. The last field of the socket's line in /proc/net/udp.
int SocketBufferDrops(std::uint16_t port) {
    char local_port[8];
    std::snprintf(local_port, sizeof local_port, ":%04X", port);
    std::ifstream in("/proc/net/udp");
    std::string line;
    int drops = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, field, last;
        fields >> slot >> local;
        if (local.size() < 5 || local.compare(local.size() - 5, 5, local_port) != 0) continue;
        while (fields >> field)
            last = field;
        drops += std::atoi(last.c_str());
    }
    return drops;
}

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

// Every datagram sent that was not the console's or not well formed is counted as dropped,
// but those the kernel dropped first: on a busy machine the garbage's 4000-byte datagrams fill
// the socket's buffer before the bridge's receiver reads them.
TEST_F(MscNetSystemTest, SigtermEndsWithZeroAndTheDropsAreCounted) {
    const int before_the_bridge = SocketBufferDrops(kConsoleOut);
    if (before_the_bridge > 0)
        std::printf("[ figures ] %d datagrams dropped by the kernel, the socket's buffer full\n",
                    before_the_bridge);
    SigtermAndExpectCleanExit();
    EXPECT_EQ(LogCount("taken, " + std::to_string(301 - before_the_bridge) +
                       " dropped (1 from another sender)"),
              1u)
        << LogTail(dir_);
}

}  // namespace
}  // namespace surfmix::sim
