/*
 * Checks which queued records are outdated because a newer one in the same batch has the same
 * target, and when output counts as running behind. Small builders make records with a single
 * purpose, and FindSuperseded returns one result per record, in batch order. OutputPace is tested
 * apart from this, on send durations alone.
 */
#include "translate/latest_wins.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

namespace surfmix {
namespace {

// No level is set, as page and fader together are what identify the target.
ControlEvent Move(int page, int fader) {
    ControlEvent e;
    e.MscRequested = 1;
    e.MscPage = static_cast<std::int16_t>(page);
    e.MscFader = static_cast<std::int8_t>(fader);
    return e;
}
// Both parts of a motor update name the same fader, so a single flag can cover them.
ControlEvent Motor(int fader) {
    ControlEvent e;
    e.FeedbackRequested = e.CoarseRequested = 1;
    e.FeedbackFader = e.CoarseFader = static_cast<std::int8_t>(fader);
    return e;
}
// A console level, its fader chosen when handled.
ControlEvent Level(int executor) {
    ControlEvent e;
    e.FeedbackRequested = e.CoarseRequested = e.FeedbackByExecutor = 1;
    e.FeedbackExecutor = static_cast<std::int16_t>(executor);
    return e;
}
// A step separates records just as a page change does: a console level picks its fader when
// handled, so the same executor may belong to another fader afterwards.
ControlEvent Step(int step) {
    ControlEvent e;
    e.PageStep = static_cast<std::int8_t>(step);
    return e;
}
// A forwarded message is kept, yet does not stop a later move from replacing an earlier one.
ControlEvent Note() {
    ControlEvent e;
    e.ForwardMessage = 0x7F3C90;
    return e;
}
ControlEvent Page(int page) {
    ControlEvent e;
    e.NewPage = static_cast<std::int16_t>(page);
    return e;
}

ControlEvent SurfaceBack() {
    ControlEvent e;
    e.SurfaceBack = 1;
    return e;
}
ControlEvent LinkBack() {
    ControlEvent e;
    e.LinkBack = 1;
    return e;
}

// The first flag concerns the console move and the second the motor level, so either can be
// dropped on its own.
constexpr Superseded kKeep{};
constexpr Superseded kMsc{true, false};
constexpr Superseded kMotor{false, true};

// Only the last record for a target survives between two barriers, which are page changes, page
// steps, surface restores and link set-ups. Targets that cannot be reached, such as page 128 or
// motor faders -1 and 30, are left unmarked.
TEST(FindSupersededTest, OnlyANewerRecordForTheSameTargetBeforeAPageChangeReplaces) {
    const struct {
        std::string name;
        std::deque<ControlEvent> batch;
        std::vector<Superseded> expected;
    } cases[] = {
        {"empty", {}, {}},
        {"same executor twice", {Move(1, 3), Move(1, 3)}, {kMsc, kKeep}},
        {"three moves, last wins", {Move(2, 1), Move(2, 1), Move(2, 1)}, {kMsc, kMsc, kKeep}},
        {"different executors", {Move(1, 3), Move(1, 4), Move(2, 3)}, {kKeep, kKeep, kKeep}},
        // Fader 3 of page 2 and fader 33 of page 1 are the same executor on the console.
        {"executors 2.3 and 1.33 are two", {Move(2, 3), Move(1, 33)}, {kKeep, kKeep}},
        {"a page without an address replaces nothing",
         {Move(128, 3), Move(128, 3)},
         {kKeep, kKeep}},
        {"a note between two moves", {Move(1, 5), Note(), Move(1, 5)}, {kMsc, kKeep, kKeep}},
        {"across a page change", {Move(1, 5), Page(2), Move(1, 5)}, {kKeep, kKeep, kKeep}},
        // A fixed executor's moves carry page 1 whatever page is shown.
        {"fixed executor", {Move(1, 2), Move(1, 2)}, {kMsc, kKeep}},
        {"motor fader twice", {Motor(4), Motor(4)}, {kMotor, kKeep}},
        {"different motor faders", {Motor(4), Motor(5)}, {kKeep, kKeep}},
        {"motor level across a page change", {Motor(4), Page(3), Motor(4)}, {kKeep, kKeep, kKeep}},
        // A restore sends from the store where it stands: what came before it still goes out.
        {"motor level across a surface restore",
         {Motor(4), SurfaceBack(), Motor(4)},
         {kKeep, kKeep, kKeep}},
        {"move across a link set-up", {Move(1, 5), LinkBack(), Move(1, 5)}, {kKeep, kKeep, kKeep}},
        {"no motor fader",
         {Motor(30), Motor(30), Motor(-1), Motor(-1)},
         {kKeep, kKeep, kKeep, kKeep}},
        {"console level twice", {Level(33), Level(33), Level(34)}, {kMotor, kKeep, kKeep}},
        {"console level across a page +", {Level(33), Step(1), Level(33)}, {kKeep, kKeep, kKeep}},
        {"move across a page -", {Move(1, 5), Step(-1), Move(1, 5)}, {kKeep, kKeep, kKeep}},
        {"moves and motor levels apart",
         {Move(1, 1), Motor(0), Move(1, 1), Motor(0)},
         {kMsc, kMotor, kKeep, kKeep}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FindSuperseded(c.batch), c.expected) << c.name;
    }

    // A page change's own record acts before its page change.
    ControlEvent both = Move(1, 7);
    both.NewPage = 2;
    // Both moves name executor 1.7, but the page change inside the first record stands between
    // them, so neither is marked.
    EXPECT_EQ(FindSuperseded({both, Move(1, 7)}), (std::vector<Superseded>{kKeep, kKeep}));
}

// A send is slow from 1000 microseconds up, so 999 twice is not behind but 1000 twice is. One fast
// send clears the state: 3500, 10, 3500 has two slow sends, but not in a row.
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
