// The shipped Linux program under a burst no surface sends: 3,000 moves of 30 faders written to
// JACK as fast as the simulator can, with no pause. Every move must reach the console as the
// exact MSC SET of its own fader, in order; a lost part of an NRPN sequence must never put a
// value on another fader.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "linux_bridge.h"

namespace surfmix::sim {
namespace {

using namespace std::chrono_literals;

class BurstTest : public BridgeSuite {
  protected:
    static void SetUpTestSuite() {
        ConsoleModelOptions console;
        console.echo_levels = true;  // as a console does: each SET comes back as the level
        ASSERT_NO_FATAL_FAILURE(StartSuite("burst", console));
        ASSERT_NO_FATAL_FAILURE(WaitForSetUp());
    }
    static void TearDownTestSuite() { EndSuite(); }
};

TEST_F(BurstTest, ThreeThousandMovesAtFullSpeedArriveOnTheirOwnFaders) {
    constexpr int kMoves = 3000;
    constexpr int kFaders = 30;
    std::vector<std::pair<Executor, int>> sent;  // executor, value, in order
    std::set<std::pair<Executor, int>> any;
    for (int i = 0; i < kMoves; ++i) {
        const int fader = i % kFaders;
        const int raw = 1000 + (i * 53 + fader * 7) % 14384;
        sent.emplace_back(Executor{1, fader + 1}, Scaled(raw));
        any.insert(sent.back());
    }
    // The set-up's own answers settle first.
    std::this_thread::sleep_for(500ms);
    for (int attempt = 1;; ++attempt) {
        console_->Midi().Clear();
        const unsigned xruns = TransportLostCycles();
        for (int i = 0; i < kMoves; ++i)
            surface_->MoveFader(i % kFaders, 1000 + (i * 53 + (i % kFaders) * 7) % 14384);
        size_t seen = 0;
        while (!console_->Midi().WaitForSets(sent.size(), 2000)) {
            const size_t now = console_->Midi().Sets().size();
            if (now == seen) break;
            seen = now;
        }
        const auto received = console_->Midi().Sets();
        size_t foreign = 0, matched = 0;
        std::string first_fault;
        for (size_t k = 0; k < received.size(); ++k) {
            const std::pair<Executor, int> r{received[k].executor, received[k].value};
            if (!any.count(r)) {
                ++foreign;
                if (first_fault.empty()) {
                    first_fault = "SET " + std::to_string(k) + ": " + r.first.Name() + "=" +
                                  std::to_string(r.second) + " was never moved there";
                }
            } else if (matched < sent.size() && sent[matched] == r) {
                ++matched;
            } else if (first_fault.empty()) {
                first_fault = "SET " + std::to_string(k) + " out of order or a move lost";
            }
        }
        const unsigned overruns = TransportLostCycles() - xruns;
        std::printf(
            "[ figures ] %d moves at full speed: %zu SETs, %zu in order, %zu on a fader "
            "not moved so, %u lost JACK cycles; %zu 'dropped' lines in the trace\n",
            kMoves, received.size(), matched, foreign, overruns,
            LogCount("input messages dropped"));
        // A value on the wrong fader is the bridge's fault whatever JACK did.
        ASSERT_EQ(foreign, 0u) << first_fault;
        if (matched == sent.size() && received.size() == sent.size()) break;
        // JACK loses the MIDI of a cycle it overruns or runs a client out of turn in; only then
        // is a loss retried.
        ASSERT_TRUE(overruns > 0 && attempt < 3)
            << received.size() << " SETs for " << kMoves << " moves; " << first_fault;
        std::printf("[ figures ] lost while JACK lost cycles; trying again\n");
    }
    EXPECT_EQ(LogCount("input messages dropped"), 0u);
}

// Every move of the bursts, lost ones among them, is accounted for by the program's counts.
TEST_F(BurstTest, EveryMoveIsAccountedForAtExit) {
    ASSERT_NO_FATAL_FAILURE(SigtermAndExpectCleanExit());
}

}  // namespace
}  // namespace surfmix::sim
