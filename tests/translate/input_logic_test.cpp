/*
 * Table-driven checks of how raw surface and console input becomes fader moves, notes, executor
 * indexes, arrival times and motor fader targets, run without ports, driver or threads. Sequence
 * decoding and arrival times depend on earlier messages, so those tests feed a whole series to one
 * object and compare everything it returned. The other calls take their state as arguments, so
 * each row stands alone. Executor indexes tie the console tests together: a parsed SET yields a
 * zero-based index counted 30 to a page, and the feedback tests aim that index at a fader. The
 * last test runs the mapping in both directions.
 */
#include "translate/input_logic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace surfmix {
namespace {

// A move takes controllers 99, 98, 6 and 38 in that order: 98 carries the fader, 6 the high seven
// bits and 38 the low seven. So 6 with 10 and 38 with 1 give 10 * 128 + 1 = 1281.
TEST(NrpnMachineTest, SequencesFromTheSurface) {
    using Seq = std::vector<std::pair<int, int>>;    // (controller, value)
    using Moves = std::vector<std::pair<int, int>>;  // (fader, raw)
    const struct {
        const char* name;
        Seq input;
        // An empty list means the sequence must not report a move at all.
        Moves moves;
    } cases[] = {
        {"complete", {{99, 0}, {98, 3}, {6, 64}, {38, 0}}, {{3, 8192}}},
        {"38 too early is ignored, then 6 and 38 complete",
         {{99, 0}, {98, 5}, {38, 9}, {6, 10}, {38, 1}},
         {{5, 1281}}},
        {"no 99: nothing", {{98, 5}, {6, 10}, {38, 1}}, {}},
        {"99 restarts", {{99, 0}, {98, 7}, {99, 0}, {98, 9}, {6, 1}, {38, 2}}, {{9, 130}}},
        {"other controllers change nothing",
         {{99, 0}, {98, 2}, {7, 100}, {6, 3}, {0, 0}, {38, 4}},
         {{2, 388}}},
        {"a second 6 in the last state is ignored",
         {{99, 0}, {98, 4}, {6, 1}, {6, 2}, {38, 0}},
         {{4, 128}}},
        {"38 after completion needs a new sequence",
         {{99, 0}, {98, 1}, {6, 0}, {38, 5}, {38, 6}},
         {{1, 5}}},
        {"99 between 6 and 38 aborts the move", {{99, 0}, {98, 1}, {6, 0}, {99, 0}, {38, 5}}, {}},
        {"largest values", {{99, 0}, {98, 127}, {6, 127}, {38, 127}}, {{127, 16383}}},
        {"two moves in a row",
         {{99, 0}, {98, 1}, {6, 2}, {38, 3}, {99, 0}, {98, 4}, {6, 5}, {38, 6}},
         {{1, 259}, {4, 646}}},
    };
    for (const auto& c : cases) {
        // A new machine for each row, because a half-finished sequence left by one row would
        // otherwise change the next.
        NrpnMachine machine;
        Moves moves;
        for (auto [controller, value] : c.input) {
            // Every result is collected, not just the last, so a move reported too early or twice
            // fails the comparison as well.
            if (auto move = machine.Feed(controller, value))
                moves.emplace_back(move->fader, move->raw);
        }
        EXPECT_EQ(moves, c.moves) << c.name;
    }
}

// An encoder owns two notes: controller * 2 for a step up and controller * 2 + 1 for a step down,
// so controller 5 gives 10 or 11. A value above the last one is up, below it is down, and an equal
// one repeats the direction passed in.
TEST(EncoderStepTest, DirectionIsSharedAndRepeatsFollowIt) {
    const struct {
        int controller, value, last, direction;
        // A note of -1 means nothing to send; it goes with an equal value while no direction is
        // known yet.
        int note, new_last, new_direction;
    } cases[] = {
        {5, 0, 0, kEncoderNone, -1, 0, kEncoderNone},  // first value equal to 0: no note
        {5, 10, 0, kEncoderNone, 10, 10, kEncoderUp},
        {5, 3, 10, kEncoderUp, 11, 3, kEncoderDown},
        {5, 127, 127, kEncoderUp, 10, 127, kEncoderUp},   // repeated top value: one more step up
        {5, 40, 40, kEncoderDown, 11, 40, kEncoderDown},  // repeat after another encoder went down
        {63, 64, 0, kEncoderNone, 126, 64, kEncoderUp},
        {64, 1, 0, kEncoderNone, 128, 1, kEncoderUp},  // the caller drops notes above 127
    };
    for (const auto& c : cases) {
        const EncoderStep step = DecideEncoderStep(c.controller, c.value, c.last, c.direction);
        EXPECT_EQ(step.note, c.note) << c.controller << "/" << c.value;
        EXPECT_EQ(step.last, c.new_last) << c.controller << "/" << c.value;
        EXPECT_EQ(step.direction, c.new_direction) << c.controller << "/" << c.value;
    }
}

// The index is (page byte - 1) * 30 + control byte, and the value is LSB + MSB * 128. Control byte
// 2 on page 2 gives 32, and value bytes 0x00 0x40 give 8192. Control bytes above 29 must be
// refused: 0x20 on page 1 would also come to 32 and move another page's executor.
TEST(ParseMscSetTest, OnlyCompleteSetsForASurfaceExecutorAreRead) {
    using Bytes = std::vector<std::uint8_t>;
    const struct {
        const char* name;
        Bytes bytes;
        // Row names count executors from 1, the index here from 0: executor 2.3 is 32.
        std::optional<std::pair<int, int>> set;  // (executor index, value)
    } cases[] = {
        {"executor 2.3",
         {0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x02, 0x02, 0x00, 0x40, 0xF7},
         {{32, 8192}}},
        {"with a fade time: the value right after the control bytes",
         {0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x03, 0x01, 0x00, 0x40, 0x21, 0x3B, 0x3B, 0x1D, 0x63,
          0xF7},
         {{3, 8192}}},
        {"with a time of zero",
         {0xF0, 0x7F, 0, 2, 1, 6, 4, 3, 0x7F, 0x7F, 0, 0, 0, 0, 0, 0xF7},
         {{64, 16383}}},
        {"with a time, no end byte",
         {0xF0, 0x7F, 0, 2, 1, 6, 4, 3, 0x7F, 0x7F, 0, 0, 2, 0, 0, 0x00},
         {}},
        {"two bytes more before the end: the value still after the control bytes",
         {0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x03, 0x01, 0x55, 0x55, 0x05, 0x02, 0xF7},
         {{3, 0x55 * 128 + 0x55}}},
        {"value LSB top bit masked", {0xF0, 0x7F, 0, 2, 1, 6, 3, 1, 0xFF, 0x01, 0xF7}, {{3, 255}}},
        {"value MSB top bit masked: never past 16383",
         {0xF0, 0x7F, 0, 2, 1, 6, 3, 1, 0x05, 0xC1, 0xF7},
         {{3, 0x41 * 128 + 5}}},
        {"no end byte", {0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x03, 0x01, 0x00, 0x40, 0x00}, {}},
        {"other sub-ID", {0xF0, 0x7E, 0x7F, 0x02, 0x01, 0x06, 0x03, 0x01, 0x00, 0x40, 0xF7}, {}},
        {"manufacturer", {0xF0, 0x41, 0x10, 0x02, 0x01, 0x06, 0x03, 0x01, 0x00, 0x40, 0xF7}, {}},
        {"go", {0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x01, 0x03, 0x01, 0x00, 0x40, 0xF7}, {}},
        {"control byte 0x80", {0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x80, 0x01, 0, 0x40, 0xF7}, {}},
        {"executor 1.33: counted across pages it would pass for 2.3",
         {0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x20, 0x01, 0x00, 0x40, 0xF7},
         {}},
        {"executor 31 of a page",
         {0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 30, 0x05, 0, 0x40, 0xF7},
         {}},
        {"page 0", {0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x03, 0x00, 0x00, 0x40, 0xF7}, {}},
        {"page byte 0x80", {0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x03, 0x80, 0, 0x40, 0xF7}, {}},
        {"7 bytes, byte 6 is the end", {0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0xF7}, {}},
        {"10 bytes: the page byte would be a value byte too",
         {0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x05, 0x01, 0x40, 0xF7},
         {}},
        {"2 bytes", {0xF0, 0x7F}, {}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        // Exactly sized copies, so a read past the recorded bytes shows under the sanitizer.
        auto data = std::make_unique<std::uint8_t[]>(c.bytes.size());
        std::copy(c.bytes.begin(), c.bytes.end(), data.get());
        // The empty row passes a null pointer with length 0, so the length has to be checked
        // before the first byte is read.
        const auto set = ParseMscSet(c.bytes.empty() ? nullptr : data.get(), c.bytes.size());
        // Fatal on a mismatch, so that below both optionals are known to hold a value when one of
        // them does.
        ASSERT_EQ(set.has_value(), c.set.has_value()) << c.name;
        if (set) {
            EXPECT_EQ(std::make_pair(set->control, set->value), *c.set) << c.name;
        }
    }
}

// A message handled late keeps the time it came: its stamp on the port's clock, moved onto the
// tick count by the smallest offset seen.
TEST(ArrivalClockTest, LateHandlingKeepsTheArrivalTime) {
    // The offset is handling tick minus stamp. In the second row the first message sets 5000, so
    // stamp 160 gives 5160 although it was handled at 7100. A stamp that goes back drops the old
    // offset: stamp 20 at 20000 gives 20000, not 5020. In the wrap row 200 plus the first offset
    // wraps to 84; an unsigned minimum would prefer 2800 and give 3000.
    const struct {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> messages;  // stamp, handled at
        std::vector<std::uint32_t> arrivals;
    } cases[] = {
        {"handled at once", {{100, 5100}, {150, 5150}}, {5100, 5150}},
        {"queued behind a 2 s exchange",
         {{100, 5100}, {160, 7100}, {170, 7101}},
         {5100, 5160, 5170}},
        {"the first one handled late: a later one shows the offset",
         {{100, 7100}, {200, 5200}, {300, 5300}},
         {7100, 5200, 5300}},
        {"no stamps: the tick handled at", {{0, 5100}, {0, 7100}}, {5100, 7100}},
        {"the port restarted: its clock went back",
         {{5000, 10000}, {20, 20000}, {30, 20010}},
         {10000, 20000, 20010}},
        {"across the tick count's wrap", {{100, 0xFFFFFFF0u}, {200, 3000}}, {0xFFFFFFF0u, 84}},
    };
    for (const auto& c : cases) {
        // The clock carries its offset from message to message, so each row needs its own.
        ArrivalClock clock;
        std::vector<std::uint32_t> arrivals;
        for (const auto& [stamp, now] : c.messages)
            arrivals.push_back(clock.Arrival(stamp, now));
        EXPECT_EQ(arrivals, c.arrivals) << c.what;
    }
}

// A console level reaches a fader only when that fader shows its executor: a fixed fader n
// shows 1.(n + 1) on every page, so p.(n + 1) of the page shown reaches no fader.
TEST(FeedbackTargetTest, ALevelReachesOnlyTheFaderThatShowsItsExecutor) {
    // Bit n of the mask marks fader n as fixed.
    constexpr FixedFaders kFader0 = 1u << 0, kFader5 = 1u << 5, kFader14 = 1u << 14;
    const struct {
        const char* what;
        int control, page;
        FixedFaders fixed;
        // An unfixed fader is control - (page - 1) * 30, valid from 0 to 29: index 33 on page 2
        // gives 3. The range has to be checked before narrowing, as the page 999 row shows. A
        // result that lands on a fixed fader gives no target, since that fader shows page 1's
        // executor.
        std::optional<int> target;
    } cases[] = {
        {"3 on page 1", 3, 1, 0, 3},
        {"2.4 on page 2", 33, 2, 0, 3},
        {"1.30 on page 1", 29, 1, 0, 29},
        {"2.1 on page 1", 30, 1, 0, {}},
        {"1.1 on page 2", 0, 2, 0, {}},
        {"1.13 on page 999: the low 8 bits of -29928 would be 24", 12, 999, 0, {}},
        {"5.8 on page 5", 127, 5, 0, 7},
        {"fixed 1.6 on page 3", 5, 3, kFader5, 5},
        {"fixed 1.1 on page 1", 0, 1, kFader0, 0},
        {"fixed 1.1 on page 2", 0, 2, kFader0, 0},
        {"2.1 while fader 0 works 1.1", 30, 2, kFader0, {}},
        {"2.1 while another fader is fixed", 30, 2, kFader5, 0},
        {"paged 1.2 on page 2", 1, 2, kFader0, {}},
        {"2.15 while fader 14 is fixed", 44, 2, kFader14, {}},
        {"fixed 1.15 on page 7", 14, 7, kFader14, 14},
        {"2.16: faders 15..29 are never fixed", 45, 2, 0x7FFF, 15},
        {"1.16 on page 2", 15, 2, 0x7FFF, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FeedbackTarget(c.control, c.page, c.fixed), c.target) << c.what;
    }
}

// What a fader shows is what a level must be aimed by: both directions agree for every fader.
TEST(FeedbackTargetTest, EachFaderShowsOneExecutorWhoseLevelComesBackToIt) {
    // 0x4021 fixes faders 0, 5 and 14, the last being the highest that can be fixed.
    for (const FixedFaders fixed : {FixedFaders{0}, FixedFaders{1}, FixedFaders{0x4021}}) {
        for (const int page : {1, 2, 127, 999}) {
            for (int fader = 0; fader < 30; ++fader) {
                // The expected state is worked out here separately from the code under test; the
                // limit of 15 keeps faders 15..29 paged whatever the mask holds.
                const bool fixed_fader = fader < 15 && ((fixed >> fader) & 1) != 0;
                const long shown = ExecutorOnFader(fader, page, fixed);
                // On page 2 an unfixed fader 3 shows index 33, while a fixed fader 5 stays at 5.
                EXPECT_EQ(shown, fader + (fixed_fader ? 0L : (page - 1) * 30L));
                // The largest index here is 998 * 30 + 29 = 29969, so the cast to int loses
                // nothing.
                EXPECT_EQ(FeedbackTarget(static_cast<int>(shown), page, fixed), fader)
                    << "fader " << fader << " page " << page << " fixed " << fixed;
            }
        }
    }
}

}  // namespace
}  // namespace surfmix
