/*
 * Checks how waiting sends are thinned out when a MIDI output cannot keep up, and when an output
 * counts as behind. The table tests feed steps through Apply() into a fresh PendingSends, collect
 * what Take() gives, drain the rest and compare the whole sequence, so both the levels and their
 * order matter. A further test changes the behind flag halfway, between queuing and taking. The
 * pace test feeds send durations to OutputPace, the source of a behind verdict, without any table.
 */
#include "translate/latest_wins.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace surfmix {
namespace {

using Kind = PendingSend::Kind;

// The casts keep every number used here, including the refused pages 0 and 128 and executor 129,
// so it is the table that turns those down and not the helper.
PendingSend Msc(int page, int executor, int level) {
    PendingSend s{Kind::kMscSet};
    s.page = static_cast<std::int16_t>(page);
    s.fader = static_cast<std::int16_t>(executor);
    s.level = static_cast<std::int16_t>(level);
    return s;
}
PendingSend Motor(int fader, int level) {
    PendingSend s{Kind::kMotorLevel};
    s.fader = static_cast<std::int16_t>(fader);
    s.level = static_cast<std::int16_t>(level);
    return s;
}
PendingSend Coarse(int fader) {
    PendingSend s{Kind::kCoarse};
    s.fader = static_cast<std::int16_t>(fader);
    return s;
}
PendingSend Note() {
    PendingSend s{Kind::kNote};
    s.message = 0x7F3C90;
    return s;
}

// One step of a case: a send handed in (replacing while its output is behind), or one taken by
// the line.
struct Step {
    enum { kIn, kTake } what;
    PendingSend send;
};
Step In(PendingSend s) {
    return {Step::kIn, s};
}
// The empty send only fills the struct; the loop reads it for kIn steps alone.
Step Take() {
    return {Step::kTake, {}};
}

// SETs follow the console's flag and motor levels the surface's, so one output falling behind
// leaves the other's levels alone.
void Apply(PendingSends& table, const PendingSend& s, bool console_behind, bool surface_behind) {
    switch (s.kind) {
        case Kind::kMscSet:
            table.SetMsc(s.page, s.fader, s.level, console_behind);
            break;
        case Kind::kMotorLevel:
            table.SetMotor(s.fader, s.level, surface_behind);
            break;
        // Notes and coarse messages go in without a flag: each one counts, so none may replace
        // another.
        default:
            table.Add(s);
    }
}

// Pages and executors must stay separate in the address. Counted in slots of 30 a page, 2.3 and
// 1.33 would both land on slot 32 and overwrite each other.
TEST(PendingSendsTest, ABehindLineTakesTheNewestLevelOfEachAddressInTheOrderTheyBeganToWait) {
    const struct {
        std::string name;
        bool console_behind, surface_behind;
        std::vector<Step> steps;
        std::vector<PendingSend> sent;  // what every Take() gave, then the rest
    } cases[] = {
        {"a line that keeps up carries every level in order",
         false,
         false,
         {In(Msc(1, 1, 10)), In(Msc(1, 1, 20)), In(Msc(1, 2, 5)), In(Msc(1, 1, 30))},
         {Msc(1, 1, 10), Msc(1, 1, 20), Msc(1, 2, 5), Msc(1, 1, 30)}},
        {"behind: the newest level in the oldest address's turn",
         true,
         false,
         {In(Msc(1, 1, 10)), In(Msc(1, 2, 5)), In(Msc(1, 1, 20)), In(Msc(1, 1, 30))},
         {Msc(1, 1, 30), Msc(1, 2, 5)}},
        {"an address taken waits again behind the others",
         true,
         false,
         {In(Msc(1, 1, 10)), In(Msc(1, 2, 5)), Take(), In(Msc(1, 1, 20)), In(Msc(1, 2, 6))},
         {Msc(1, 1, 10), Msc(1, 2, 6), Msc(1, 1, 20)}},
        // Executor 3 of page 2 and executor 33 of page 1 are two addresses.
        {"executors 2.3 and 1.33 are two",
         true,
         false,
         {In(Msc(2, 3, 1)), In(Msc(1, 33, 2)), In(Msc(2, 3, 3))},
         {Msc(2, 3, 3), Msc(1, 33, 2)}},
        {"a note waits in its turn, after the levels that waited before it",
         true,
         false,
         {In(Msc(1, 1, 10)), In(Note()), In(Msc(1, 2, 5)), In(Msc(1, 1, 20))},
         {Msc(1, 1, 20), Note(), Msc(1, 2, 5)}},
        {"motor levels and SETs apart; coarse messages all go",
         true,
         true,
         {In(Motor(4, 100)), In(Coarse(4)), In(Msc(1, 4, 7)), In(Motor(4, 200)), In(Coarse(4))},
         {Motor(4, 200), Coarse(4), Msc(1, 4, 7), Coarse(4)}},
        {"only the output that is behind replaces",
         false,
         true,
         {In(Msc(1, 1, 1)), In(Motor(0, 1)), In(Msc(1, 1, 2)), In(Motor(0, 2))},
         {Msc(1, 1, 1), Motor(0, 2), Msc(1, 1, 2)}},
        {"no address, nothing queued",
         true,
         true,
         {In(Msc(128, 1, 1)), In(Msc(0, 1, 1)), In(Msc(1, 129, 1)), In(Motor(30, 1)),
          In(Motor(-1, 1))},
         {}},
    };
    for (const auto& c : cases) {
        PendingSends table;
        std::vector<PendingSend> sent;
        for (const Step& step : c.steps) {
            if (step.what == Step::kIn) Apply(table, step.send, c.console_behind, c.surface_behind);
            if (step.what == Step::kTake) {
                // A take in mid-case frees the address. In the third case 1.1 leaves with 10, so
                // its 20 queues anew behind 1.2, whose waiting 5 has meanwhile become 6.
                if (auto s = table.Take(c.console_behind, c.surface_behind)) sent.push_back(*s);
            }
        }
        // Take() gives an empty optional once nothing is left, which ends the loop.
        while (auto s = table.Take(c.console_behind, c.surface_behind))
            sent.push_back(*s);
        EXPECT_EQ(sent, c.sent) << c.name;
        EXPECT_TRUE(table.Empty()) << c.name;
        // The counters must meet after a drain, even where levels were replaced or refused on the
        // way in.
        EXPECT_EQ(table.Taken(), table.Queued()) << c.name;
    }
}

// Levels queued one by one while the line kept up are reached when it has fallen behind: the
// oldest entry of the address carries its newest level, and the later ones are done with.
TEST(PendingSendsTest, LevelsQueuedWhileTheLineKeptUpAreJoinedOnceItIsBehind) {
    PendingSends table;
    for (int level : {1, 2, 3})
        table.SetMsc(1, 1, level, false);
    table.SetMsc(1, 2, 9, false);
    table.SetMsc(1, 1, 4, true);  // behind now: replaces the newest waiting level of 1.1
    // Not behind, so the oldest entry goes out with its own level 1, though 4 is already waiting.
    EXPECT_EQ(table.Take(false, false), Msc(1, 1, 1));
    // Entries 2 and 4 of 1.1 remain, queued before 1.2. Behind, the turn of 2 carries 4, and the
    // entry that held 4 must not come out again after 1.2.
    EXPECT_EQ(table.Take(true, false), Msc(1, 1, 4));
    EXPECT_EQ(table.Take(true, false), Msc(1, 2, 9));
    EXPECT_EQ(table.Take(true, false), std::nullopt);
    EXPECT_EQ(table.Queued(), 4u);  // four levels of 1.1 in three entries, and 1.2
}

// A send is slow from 1000 microseconds on: two of 999 do not count, two of 1000 do. One quick
// send ends the run, so 3500, 10, 3500 is not behind.
TEST(OutputPaceTest, BehindOnlyAfterTwoSlowSendsInARow) {
    using std::chrono::microseconds;
    const struct {
        std::vector<int> sends_us;
        bool behind;
    } cases[] = {
        {{}, false},
        {{3500}, false},
        {{3500, 3500}, true},
        {{3500, 3500, 10}, false},
        {{3500, 10, 3500}, false},
        {{10, 999, 999}, false},
        {{10, 1000, 1000}, true},
    };
    for (const auto& c : cases) {
        OutputPace pace;
        for (int us : c.sends_us)
            pace.Note(microseconds(us));
        EXPECT_EQ(pace.Behind(), c.behind) << ::testing::PrintToString(c.sends_us);
    }
}

}  // namespace
}  // namespace surfmix
