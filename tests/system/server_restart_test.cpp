// The shipped Linux program while its JACK server goes away and comes back (jackd stopped and
// started, or PipeWire's service restarted), and while a peer stuck in its own cycle holds up the
// graph: the bridge says so once each way, comes back by itself, and its roads work again. Run
// by tests/system/own_server.sh on a server of its own; SURFMIX_RESTART_RUNS repeats the restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "linux_bridge.h"

namespace surfmix::sim {
namespace {

using namespace std::chrono_literals;

std::string ServerCtl() {
    const char* ctl = std::getenv("SURFMIX_SERVER_CTL");
    return ctl == nullptr ? "" : ctl;
}

int Runs() {
    const char* runs = std::getenv("SURFMIX_RESTART_RUNS");
    return runs == nullptr ? 1 : std::max(1, std::atoi(runs));
}

class ServerRestartTest : public BridgeSuite {
  protected:
    static inline ConsoleModelOptions options_;

    static void SetUpTestSuite() {
        ASSERT_FALSE(ServerCtl().empty()) << "run through tests/system/own_server.sh";
        ASSERT_NO_FATAL_FAILURE(StartSuite("server", options_));
        ASSERT_NO_FATAL_FAILURE(WaitForSetUp());
        ASSERT_TRUE(Eventually([] { return surface_->TotalNrpn() >= kSurfaceFaders; }));
    }

    static void TearDownTestSuite() { EndSuite(); }

    static bool Server(const std::string& action) {
        return std::system((ServerCtl() + " " + action).c_str()) == 0;
    }

    // The peers' clients come back under their old names, as their programs reconnect.
    // PipeWire may still hold an old client's name for a moment after its restart.
    static void PeersBack() {
        std::string error;
        surface_->Clear();  // what reaches the motors from now on
        ASSERT_TRUE(Eventually([&] { return surface_->Open("BCF2000", &error); }, 3s)) << error;
        ASSERT_TRUE(Eventually(
            [&] {
                return console_->Midi().Open(options_.midi_out_client, options_.midi_out_port,
                                             options_.midi_in_client, options_.midi_in_port,
                                             &error);
            },
            3s))
            << error;
    }

    static int raw_;
};
int ServerRestartTest::raw_ = 4000;

TEST_F(ServerRestartTest, AServerRestartedUnderTheBridgeGetsItsRoadsBackWithinTwoSeconds) {
    std::vector<long long> restore_ms;
    std::vector<long long> move_ms;
    for (int run = 1; run <= Runs(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::this_thread::sleep_for(300ms);  // past the hold-off of the last move
        const auto set = MoveAndReceive(4, raw_ += 500);
        ASSERT_EQ(set.executor, (Executor{1, 5})) << LogTail(dir_);

        ASSERT_TRUE(Server("stop"));
        ASSERT_TRUE(Eventually([&] { return LogCount("MIDI: JACK server lost") == size_t(run); }))
            << LogTail(dir_);
        // Their programs let their dead clients go before the server is back.
        surface_->Close();
        console_->Midi().Close();
        ASSERT_TRUE(Server("start"));
        ASSERT_NO_FATAL_FAILURE(PeersBack());
        const auto back = Clock::now();

        // The surface gets every fader where the show is, and both roads carry moves again.
        const double restored = WaitForRestore(*surface_, ShowLevels(console_->Page()), back, 2000);
        ASSERT_GE(restored, 0) << LogTail(dir_);
        restore_ms.push_back(static_cast<long long>(restored));
        std::this_thread::sleep_for(250ms);
        const auto moved = MoveAndReceive(4, raw_ += 500);
        EXPECT_EQ(moved.executor, (Executor{1, 5})) << Shell("jack_lsp -c 2>&1") << "\n"
                                                    << LogTail(dir_);
        move_ms.push_back(MsSince(back));
        EXPECT_LE(move_ms.back(), 2500);  // restore within 2 s, then the hold-off's pause
        // Far from the level before: one within the console's rounding of what the motor shows
        // counts as the console's answer to the hand.
        const int level = (run % 2 == 0 ? 3000 : 9000) + run;
        console_->MoveExecutor({console_->Page(), 9}, level);
        EXPECT_TRUE(
            surface_->WaitFor([&](const auto& m) { return m[8].nrpn_level == level; }, 2000))
            << "motor 9 at " << surface_->Motors()[8].nrpn_level << "\n"
            << LogTail(dir_);

        // One line each way; the ports themselves were never lost to the device watch.
        EXPECT_TRUE(Eventually([&] { return LogCount("MIDI: JACK back") == size_t(run); }));
        EXPECT_EQ(LogCount("MIDI: JACK server lost"), size_t(run));
        EXPECT_EQ(LogCount("MIDI: surface"), 0u) << LogTail(dir_);
        EXPECT_EQ(LogCount("MIDI: console"), 0u) << LogTail(dir_);
        if (HasFailure()) break;
    }
    std::printf(
        "[ figures ] server restarts: %zu, surface restored after the peers' return: "
        "slowest %lld ms; a move through, from the return: slowest %lld ms\n",
        restore_ms.size(),
        restore_ms.empty() ? -1 : *std::max_element(restore_ms.begin(), restore_ms.end()),
        move_ms.empty() ? -1 : *std::max_element(move_ms.begin(), move_ms.end()));
}

// A peer wired into the graph whose process callback never returns holds up every client after
// it; the bridge must not sit connected and silent.
TEST_F(ServerRestartTest, APeerStuckInItsCycleIsReportedAndLeftBehindOnceItIsGone) {
    const std::string out = dir_ / "peer.out";
    const pid_t peer = fork();
    if (peer == 0) {
        // It goes with the test, however the test ends (a stuck peer outliving it holds up the
        // next test's graph).
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (freopen(out.c_str(), "w", stdout) == nullptr) _exit(127);
        execl(SURFMIX_STALL_PEER, SURFMIX_STALL_PEER, "Stuck Peer", "Surfmix:surface in",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(peer, 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{peer};
    auto said = [&](const std::string& what) {
        std::ifstream in(out);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find(what) != std::string::npos;
    };
    ASSERT_TRUE(Eventually([&] { return said("ready"); })) << "the stuck peer did not start";
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(MoveAndReceive(6, raw_ += 500).executor, (Executor{1, 7}));

    const size_t backs = LogCount("MIDI: JACK back");
    surface_->Clear();  // what reaches the motors from now on
    const auto stuck = Clock::now();
    kill(peer, SIGUSR1);
    ASSERT_TRUE(Eventually([] { return LogCount("MIDI: JACK has not run the bridge") == 1; }, 2s))
        << LogTail(dir_);
    std::printf("[ figures ] stalled graph reported after %lld ms\n", MsSince(stuck));
    std::this_thread::sleep_for(1s);

    kill(peer, SIGKILL);
    waitpid(peer, nullptr, 0);
    reap.pid = -1;
    const auto gone = Clock::now();
    EXPECT_TRUE(Eventually([&] { return LogCount("MIDI: JACK back") == backs + 1; }, 5s))
        << LogTail(dir_);
    // The client was opened again and connected within one look of the device watch: the
    // surface gets every fader where the show is all the same.
    const double restored = WaitForRestore(*surface_, ShowLevels(console_->Page()), gone, 3000);
    EXPECT_GE(restored, 0) << LogTail(dir_);
    std::printf("[ figures ] surface restored %.0f ms after the stuck peer went\n", restored);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(MoveAndReceive(6, raw_ += 500).executor, (Executor{1, 7}));
    std::printf("[ figures ] a move through after the stuck peer went: %lld ms\n", MsSince(gone));
    console_->MoveExecutor({console_->Page(), 10}, 6000);
    EXPECT_TRUE(surface_->WaitFor([](const auto& m) { return m[9].nrpn_level == 6000; }, 2000));
    EXPECT_EQ(LogCount("MIDI: JACK has not run the bridge"), 1u);
    EXPECT_EQ(LogCount("MIDI: surface"), 0u) << LogTail(dir_);
}

// A desktop or a JACK set-up often shuts its peers' clients down before the server: the bridge
// has lost its four ports to the device watch by the time the server goes, so no port of its own
// is held, and its client must still be let go and opened again, or it lists devices through a
// dead client for ever and never finds the peers once they are back.
TEST_F(ServerRestartTest, PeersEndingBeforeTheirServerAreFoundAgainOnceItIsRestarted) {
    const auto lost = [] {
        return LogCount("MIDI: surface in lost") + LogCount("MIDI: surface out lost") +
               LogCount("MIDI: console in lost") + LogCount("MIDI: console out lost");
    };
    const auto found = [] {
        return LogCount("MIDI: surface in back") + LogCount("MIDI: surface out back") +
               LogCount("MIDI: console in back") + LogCount("MIDI: console out back");
    };
    std::vector<long long> move_ms;
    for (int run = 1; run <= Runs(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(MoveAndReceive(4, raw_ += 500).executor, (Executor{1, 5})) << LogTail(dir_);

        const size_t lost_before = lost();
        const size_t found_before = found();
        const size_t server_lost = LogCount("MIDI: JACK server lost");
        const size_t jack_back = LogCount("MIDI: JACK back");
        surface_->Close();
        console_->Midi().Close();
        ASSERT_TRUE(Eventually([&] { return lost() == lost_before + 4; })) << LogTail(dir_);
        ASSERT_TRUE(Server("stop"));
        std::this_thread::sleep_for(200ms);  // the server's end reaches the bridge with no port
        ASSERT_TRUE(Server("start"));
        // The peers' programs take longer to come back than the bridge's client, which opens
        // again within a look of the device watch and then finds them only by looking.
        std::this_thread::sleep_for(1500ms);
        ASSERT_NO_FATAL_FAILURE(PeersBack());
        const auto back = Clock::now();

        EXPECT_TRUE(Eventually([&] { return found() == found_before + 4; }, 5s))
            << Shell("jack_lsp -c 2>&1") << "\n"
            << LogTail(dir_);
        const double restored = WaitForRestore(*surface_, ShowLevels(console_->Page()), back, 5000);
        EXPECT_GE(restored, 0) << LogTail(dir_);
        std::this_thread::sleep_for(300ms);  // past the hold-off of the restore
        const auto moved = MoveAndReceive(4, raw_ += 500);
        EXPECT_EQ(moved.executor, (Executor{1, 5})) << Shell("jack_lsp -c 2>&1") << "\n"
                                                    << LogTail(dir_);
        move_ms.push_back(MsSince(back));
        const int level = (run % 2 == 0 ? 3000 : 9000) + run;
        console_->MoveExecutor({console_->Page(), 9}, level);
        EXPECT_TRUE(
            surface_->WaitFor([&](const auto& m) { return m[8].nrpn_level == level; }, 2000))
            << "motor 9 at " << surface_->Motors()[8].nrpn_level << "\n"
            << LogTail(dir_);
        // Said once each way, though no port of the bridge's waited for the server.
        EXPECT_EQ(LogCount("MIDI: JACK server lost"), server_lost + 1) << LogTail(dir_);
        EXPECT_EQ(LogCount("MIDI: JACK back"), jack_back + 1) << LogTail(dir_);
        if (HasFailure()) break;
    }
    std::printf(
        "[ figures ] server restarts after the peers ended: %zu; a move through, from the peers' "
        "return: slowest %lld ms\n",
        move_ms.size(), move_ms.empty() ? -1 : *std::max_element(move_ms.begin(), move_ms.end()));
}

TEST_F(ServerRestartTest, SigtermStillShutsDownInOrderWithExitCodeZero) {
    ASSERT_NO_FATAL_FAILURE(SigtermAndExpectCleanExit());
}

}  // namespace
}  // namespace surfmix::sim
