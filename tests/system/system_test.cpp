// The shipped Linux program against the surface-and-console simulator: JACK MIDI ports, the
// console's Telnet port 30000, a real window under Xvfb. One program run serves the whole suite,
// in order, the way an operator's session goes: set-up, fader moves, console levels, pages,
// fixed executors, a checkbox, 10,000 moves, and SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "linux_bridge.h"
#include "tools/sim/console_model.h"
#include "tools/sim/midi_sim.h"

namespace surfmix::sim {
namespace {

using namespace std::chrono_literals;

class SystemTest : public BridgeSuite {
  protected:
    static void SetUpTestSuite() { ASSERT_NO_FATAL_FAILURE(StartSuite("system")); }

    static void TearDownTestSuite() { EndSuite(); }

    // Waits until the console has `count` SETs, or until none has come for a second.
    static void WaitForSetsOrQuiet(size_t count) {
        size_t seen = console_->Midi().Sets().size();
        while (!console_->Midi().WaitForSets(count, 1000)) {
            size_t now = console_->Midi().Sets().size();
            if (now == seen) return;
            seen = now;
        }
    }

    // JACK loses the MIDI of a cycle it overruns or runs a client out of turn in, between any
    // two clients; on a busy machine that happens now and then. A loss while one of the
    // simulator's clients saw such a cycle is the transport's, so the step is tried again (at
    // most three times); a loss without one is the bridge's.
    static bool LostToXRuns(unsigned xruns_before, int attempt, const std::string& what) {
        unsigned xruns = TransportLostCycles() - xruns_before;
        if (xruns == 0 || attempt >= 3) return false;
        std::printf("[ figures ] %s: lost while JACK lost %u cycles; trying again\n", what.c_str(),
                    xruns);
        return true;
    }

    // Moves a fader and waits until the console has the level; returns the SET as received.
    static ConsoleMidiSim::Received MoveAndReceive(int fader, int raw) {
        for (int attempt = 1;; ++attempt) {
            size_t before = console_->Midi().Sets().size();
            unsigned xruns = TransportLostCycles();
            surface_->MoveFader(fader, raw);
            bool arrived = console_->Midi().WaitForSets(before + 1, 3000);
            auto sets = console_->Midi().Sets();
            if (arrived) return sets[before];
            if (!LostToXRuns(xruns, attempt, "a fader move")) {
                ADD_FAILURE() << "fader " << fader << " moved to " << raw
                              << ": no SET arrived (the bridge's counts follow at its exit)\n"
                              << LogTail(dir_);
                return ConsoleMidiSim::Received{};
            }
        }
    }
};

TEST_F(SystemTest, LogsInAndSetsUpTheConsole) {
    ASSERT_TRUE(Eventually([] { return LinesContaining("Exec 30 At + 0") >= 1; }, 20000ms))
        << "the bridge did not set up the console; see its log in " << dir_;
    auto lines = console_->Telnet().Lines();
    ASSERT_GE(lines.size(), 35u);
    EXPECT_EQ(lines[0], "Login \"Administrator\" \"tepid\"");
    EXPECT_EQ(lines[1], "FaderPage $FADERPAGE");
    std::string fixed = "Fix On Executor 1.1.1 ; ";
    for (int n = 2; n <= 15; ++n)
        fixed += "Fix Off Executor 1.1." + std::to_string(n) + " ; ";
    EXPECT_EQ(lines[2], fixed);
    EXPECT_EQ(lines[3], "SetUserVar ENC_RES At 1");
    for (int n = 1; n <= 30; ++n)
        EXPECT_EQ(lines[3 + n], "Exec " + std::to_string(n) + " At + 0 ");
    EXPECT_EQ(lines[34], "");
    // The console answered every "Exec n At + 0" with a level; the motor faders followed.
    EXPECT_TRUE(Eventually([] { return surface_->TotalNrpn() >= 30; }));
}

TEST_F(SystemTest, FaderMovesAndConsoleLevelsReachTheirExecutorOnEveryPage) {
    ExpectEveryPageAddressed();
}

TEST_F(SystemTest, ConsoleLevelsMoveTheMotorFadersAfterTheHoldOff) {
    // Right after a move the console's level for that fader reaches the surface only as the
    // coarse message; another fader's motor moves at once.
    surface_->Clear();
    MoveAndReceive(7, 5000);
    console_->MoveExecutor({2, 8}, 12000);
    console_->MoveExecutor({2, 9}, 11000);
    ASSERT_TRUE(surface_->WaitFor([](const auto& m) { return m[7].coarse == 12000 >> 7; }, 3000));
    EXPECT_TRUE(surface_->WaitFor([](const auto& m) { return m[8].nrpn_level == 11000; }, 3000));
    EXPECT_EQ(surface_->Motors()[7].nrpn_count, 0);
    // Once the hold-off has passed, the motor fader moves too (clamped to its usable range).
    std::this_thread::sleep_for(250ms);
    console_->MoveExecutor({2, 8}, 16383);
    EXPECT_TRUE(surface_->WaitFor([](const auto& m) { return m[7].nrpn_level == 15383; }, 3000));
    // A fixed executor's level reaches its fader on any page.
    console_->MoveExecutor({1, 1}, 4000);
    EXPECT_TRUE(surface_->WaitFor([](const auto& m) { return m[0].nrpn_level == 4000; }, 3000));
}

TEST_F(SystemTest, PagesSeenBeforeAreRestoredFromStoredLevels) {
    std::this_thread::sleep_for(250ms);
    ConsolePageUp(true);  // page 3, first visit: initialised by the console
    size_t init_lines = console_->Telnet().Lines().size();
    int nrpn = surface_->TotalNrpn();
    surface_->Clear();
    console_->GoToPage(2);  // seen before: the bridge resends what it stored for page 2
    ASSERT_TRUE(Eventually([&] { return surface_->TotalNrpn() >= 29; })) << nrpn;
    auto motors = surface_->Motors();
    EXPECT_EQ(motors[3].nrpn_level, 8192);                     // the move on page 2
    EXPECT_EQ(motors[7].nrpn_level, 15383);                    // the console's level on page 2
    EXPECT_EQ(motors[0].nrpn_count, 0);                        // the fixed executor is not resent
    EXPECT_EQ(console_->Telnet().Lines().size(), init_lines);  // nothing asked of the console
}

TEST_F(SystemTest, AFixedFaderShowsOnlyItsOwnExecutorsLevel) {
    ExpectAFixedFaderShowsOnlyItsOwnExecutor();
}

TEST_F(SystemTest, AConsoleSetWithAFadeTimeMovesTheMotorToItsLevel) {
    ExpectASetWithAFadeTimeMovesTheMotorToItsLevel();
}

// On page 2 controls 30 and 31 would count into page 3's executors 3.1 and 3.2: they are no
// faders, so the console gets nothing for them, the trace says so once for each, and page 3,
// seen before, comes back with its own levels.
TEST_F(SystemTest, ASurfaceControlPastThirtyIsNoFaderAndLeavesOtherPagesAlone) {
    std::this_thread::sleep_for(250ms);  // past any hold-off
    ASSERT_EQ(console_->Page(), 2);
    const FaderLevels page3 = ShowLevels(3);
    const size_t sets = console_->Midi().Sets().size();
    surface_->MoveFader(31, 12500);
    surface_->MoveFader(30, 13000);
    surface_->MoveFader(31, 14000);
    // A fader's move behind them on the same port: once the console has it, the bridge has
    // handled them too.
    EXPECT_EQ(MoveAndReceive(5, 9000).executor, (Executor{2, 6}));
    const auto received = console_->Midi().Sets();
    for (size_t i = sets; i < received.size(); ++i)
        EXPECT_LE(received[i].executor.number, 30) << "the console got " << received[i].executor;
    const std::string said =
        " is past the 30 faders of a page: its moves are neither stored nor sent";
    EXPECT_TRUE(Eventually([&] { return LogCount("surface: control 31" + said) == 1; }))
        << LogTail(dir_);
    EXPECT_EQ(LogCount("surface: control 30" + said), 1u);
    ASSERT_NO_FATAL_FAILURE(ShowPage(3));
    EXPECT_EQ(surface_->Motors()[1].nrpn_level, page3[1])
        << "page 3's executor 3.2 shows what control 31 did on page 2";
    ASSERT_NO_FATAL_FAILURE(ShowPage(2));
}

TEST_F(SystemTest, ACheckboxClickFixesAnExecutor) {
    std::string window = Shell("xdotool search --sync --name '^911 = Doveze Vuz$' 2>/dev/null");
    ASSERT_FALSE(window.empty()) << "main window not found";
    // Checkbox 3 ("4") lies at client (140, 120), 40 x 20.
    Shell("xdotool mousemove --window " + window + " 150 130 click 1");
    EXPECT_TRUE(Eventually([] { return LinesContaining("Fix On Executor 1.1.4 ; ") == 1; }));
    EXPECT_TRUE(Eventually([] { return console_->Fixed(4); }));
}

TEST_F(SystemTest, TenThousandMovesAcrossPagesArriveCompleteAndInOrder) {
    // Four pages: enough to show moves follow the page; the page byte reaches 127.
    constexpr int kPages = 4;
    constexpr int kMovesPerPage = 2500;
    size_t total_sent = 0, total_lost = 0, total_out_of_order = 0;
    for (int page = 1; page <= kPages; ++page) {
        // The bridge has acted on the page once its faders have followed: the stored levels of
        // a page seen before, the console's answers on a first visit (page 4), which move the
        // faders only past the hold-off of the last move. Executors 1 and 4 are fixed by now, so
        // 28 faders move.
        // A page's faders lost in a lost JACK cycle are shown again by the same page line
        // (a page seen by then is resent from what the bridge stored).
        for (int attempt = 1;; ++attempt) {
            std::this_thread::sleep_for(250ms);
            const int nrpn = surface_->TotalNrpn();
            const unsigned xruns = TransportLostCycles();
            console_->GoToPage(page);
            if (Eventually([&] { return surface_->TotalNrpn() >= nrpn + 28; }, 15000ms)) break;
            ASSERT_TRUE(LostToXRuns(xruns, attempt, "page " + std::to_string(page) + "'s faders"))
                << "page " << page << ": the faders did not follow";
        }
        std::vector<int> raws;
        std::vector<std::pair<Executor, int>> sent;  // the SETs expected, as executor and value
        for (int i = 0; i < kMovesPerPage; ++i) {
            int fader = i % 30;
            raws.push_back(1000 + (i * 37 + page) % 14384);
            // Executors 1 and 4 are fixed by now: their faders stay on page 1.
            bool fixed = fader == 0 || fader == 3;
            sent.emplace_back(Executor{fixed ? 1 : page, fader + 1}, Scaled(raws.back()));
        }
        for (int attempt = 1;; ++attempt) {
            console_->Midi().Clear();
            unsigned xruns = TransportLostCycles();
            for (int i = 0; i < kMovesPerPage; ++i) {
                surface_->MoveFader(i % 30, raws[i]);
                // A surface sends a few hundred moves a second at most; this is well above that.
                if (i % 4 == 3) std::this_thread::sleep_for(1ms);
            }
            WaitForSetsOrQuiet(sent.size());
            auto received = console_->Midi().Sets();
            // Each SET received must be the next one sent, or a later one when some were lost.
            size_t next = 0, out_of_order = 0;
            std::string first_fault;
            for (const auto& r : received) {
                size_t at = next;
                while (at < sent.size() &&
                       (sent[at].first != r.executor || sent[at].second != r.value))
                    ++at;
                if (at == sent.size()) {
                    ++out_of_order;
                    if (first_fault.empty()) {
                        first_fault = "received " + r.executor.Name() + "=" +
                                      std::to_string(r.value) + " out of order after move " +
                                      std::to_string(next);
                    }
                    continue;
                }
                if (at != next && first_fault.empty()) {
                    first_fault = "moves " + std::to_string(next) + ".." + std::to_string(at - 1) +
                                  " lost (from " + sent[next].first.Name() + "=" +
                                  std::to_string(sent[next].second) + ")";
                }
                next = at + 1;
            }
            size_t lost = sent.size() - (received.size() - out_of_order);
            if (lost == 0 && out_of_order == 0) break;
            if (LostToXRuns(
                    xruns, attempt,
                    "page " + std::to_string(page) + ", " + std::to_string(lost) + " moves")) {
                continue;
            }
            ADD_FAILURE() << "page " << page << ": " << lost << " lost, " << out_of_order
                          << " out of order, " << TransportLostCycles() - xruns
                          << " lost JACK cycles; first: " << first_fault
                          << " (the bridge's counts follow at its exit)";
            total_lost += lost;
            total_out_of_order += out_of_order;
            break;
        }
        total_sent += sent.size();
    }
    std::printf(
        "[ figures ] %zu moves on %d pages: %zu lost, %zu out of order (%u lost JACK cycles "
        "in the whole run)\n",
        total_sent, kPages, total_lost, total_out_of_order, TransportLostCycles());
}

TEST_F(SystemTest, FaderMoveLatencyThroughJack) {
    std::vector<double> us;
    for (int i = 0; i < 300; ++i) {
        size_t before = console_->Midi().Sets().size();
        unsigned xruns = TransportLostCycles();
        auto start = Clock::now();
        surface_->MoveFader(5, 2000 + i * 10);
        if (!console_->Midi().WaitForSets(before + 1, 3000)) {
            // A move lost in an overrun cycle has no latency to measure; take the next one.
            ASSERT_TRUE(LostToXRuns(xruns, 1, "move " + std::to_string(i)))
                << "move " << i << ": no SET arrived\n"
                << LogTail(dir_);
            continue;
        }
        auto at = console_->Midi().Sets()[before].at;
        us.push_back(std::chrono::duration<double, std::micro>(at - start).count());
        std::this_thread::sleep_for(3ms);
    }
    ASSERT_GE(us.size(), 290u) << "too many moves lost in lost JACK cycles";
    std::sort(us.begin(), us.end());
    std::printf(
        "[ figures ] fader move to console MSC SET through JACK: p50 %.0f us, p99 %.0f us,"
        " max %.0f us (%zu moves)\n",
        us[us.size() / 2], us[us.size() * 99 / 100], us.back(), us.size());
}

TEST_F(SystemTest, AConsoleAnsweringLateNeverPullsTheFaderFromTheHand) {
    for (const int delay : {0, 300, 600, 1000})
        RampAgainstALateConsole(delay);
}

TEST_F(SystemTest, WhileTheHandRidesOneFaderTheConsoleMovesTheOthersAtOnce) {
    RideWhileTheConsoleMovesOthers();
}

// The console's terminal output holds other escape sequences before a page line (the screen and
// the line erased, a window title, a lone ESC): the page is followed all the same.
TEST_F(SystemTest, APageLineAmidTerminalCodesMovesTheFaders) {
    for (const int page : {41, 42}) {
        SCOPED_TRACE("page " + std::to_string(page));
        console_->MoveExecutor({page, 8}, 6000);  // stored by the bridge, shown with its page
        std::this_thread::sleep_for(250ms);       // past any hold-off
        const int nrpn = surface_->TotalNrpn();
        console_->GoToPageAmidTerminalCodes(page);
        ASSERT_TRUE(Eventually([&] { return surface_->TotalNrpn() >= nrpn + 28; }))
            << "the faders did not follow\n"
            << LogTail(dir_);
        EXPECT_TRUE(Eventually([] { return surface_->Motors()[7].nrpn_level == 6000; }));
        EXPECT_EQ(LogCount(" -> " + std::to_string(page) + ": "), 1u);
    }
}

TEST_F(SystemTest, SigtermShutsDownInOrderWithExitCodeZero) {
    const size_t failures_before = LogCount("failed with");
    ASSERT_NO_FATAL_FAILURE(SigtermAndExpectCleanExit());
    EXPECT_NE(console_->Telnet().Raw().find("exit"), std::string::npos);
    // Standard error holds real failures only: closing the ports in order is none.
    EXPECT_EQ(LogCount("failed with"), failures_before) << LogTail(dir_);
}

}  // namespace
}  // namespace surfmix::sim
