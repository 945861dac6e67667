// The SysEx rule on received pieces: what reaches the core from a sequence of JACK events (or
// ALSA messages), and how many SysEx messages were dropped unfinished.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "drivers/message_split.h"

namespace surfmix::midi {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each row is a sequence of pieces fed in order, the messages expected out, and the number of
// SysEx given up. A real-time byte goes out at once, ahead of the SysEx it interrupts, so F0 01 FE
// 02 F7 yields FE first and then F0 01 02 F7.
TEST(MessageSplit, SysExEndsAtAnyStatusButRealTime) {
    const Bytes set{0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x03, 0x01, 0x00, 0x40, 0xF7};
    struct Case {
        const char* name;
        std::vector<Bytes> pieces;
        std::vector<Bytes> delivered;
        // Counts only a SysEx cut off by another status byte. One still open when the pieces run
        // out adds nothing, and neither do stray data bytes or an F7 with nothing open.
        std::size_t dropped;
    } cases[] = {
        {"whole SysEx", {set}, {set}, 0},
        {"short messages",
         {{0x90, 60, 100}, {0xB0, 99, 0}, {0xC0, 5}},
         {{0x90, 60, 100}, {0xB0, 99, 0}, {0xC0, 5}},
         0},
        {"unterminated SysEx, then a note", {{0xF0, 1, 2}, {0x90, 60, 100}}, {{0x90, 60, 100}}, 1},
        {"unterminated SysEx glued to a note", {{0xF0, 1, 2, 0x90, 60, 100}}, {{0x90, 60, 100}}, 1},
        {"SysEx split over three pieces",
         {{0xF0, 0x7F, 0x7F}, {0x02, 0x01, 0x06, 0x03}, {0x01, 0x00, 0x40, 0xF7}},
         {set},
         0},
        {"real-time inside a split SysEx",
         {{0xF0, 0x7F, 0x7F, 0x02}, {0xF8}, {0x01, 0x06, 0x03, 0x01, 0x00, 0x40, 0xF7}},
         {{0xF8}, set},
         0},
        {"real-time inside one piece", {{0xF0, 1, 0xFE, 2, 0xF7}}, {{0xFE}, {0xF0, 1, 2, 0xF7}}, 0},
        {"a note between the pieces ends it",
         {{0xF0, 1}, {0x80, 60, 0}, {2, 0xF7}},
         {{0x80, 60, 0}},
         1},
        {"a new SysEx ends the open one", {{0xF0, 1}, {0xF0, 2, 0xF7}}, {{0xF0, 2, 0xF7}}, 1},
        {"a lone F7 ends an open SysEx", {{0xF0, 1, 2}, {0xF7}}, {{0xF0, 1, 2, 0xF7}}, 0},
        {"stray data and F7 without a SysEx", {{1, 2, 3}, {0xF7}, {0x90, 1, 2}}, {{0x90, 1, 2}}, 0},
        {"SysEx then a note in one piece",
         {{0xF0, 1, 0xF7, 0x90, 1, 2}},
         {{0xF0, 1, 0xF7}, {0x90, 1, 2}},
         0},
        {"a short message cut by a status byte",
         {{0x90, 60, 0xB0, 7, 1}},
         {{0x90, 60}, {0xB0, 7, 1}},
         0},
        {"unterminated at the end stays open", {{0x90, 1, 2}, {0xF0, 1}}, {{0x90, 1, 2}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An open SysEx and the drop count both carry over from one Feed to the next, so each case
        // needs its own splitter.
        MessageSplitter split;
        std::vector<Bytes> delivered;
        for (const Bytes& p : c.pieces) {
            split.Feed(p.data(), p.size(), [&](const std::uint8_t* b, std::size_t n) {
                // The bytes are copied inside the callback, so the comparison doesn't depend on
                // the pointer staying valid after it returns.
                delivered.emplace_back(b, b + n);
            });
        }
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_EQ(split.Dropped(), c.dropped);
    }
}

// A SysEx that never ends is held only up to a limit; what follows its end is delivered.
TEST(MessageSplit, EndlessSysExIsDroppedAtTheLimit) {
    MessageSplitter split;
    std::vector<Bytes> delivered;
    auto emit = [&](const std::uint8_t* b, std::size_t n) { delivered.emplace_back(b, b + n); };
    const Bytes start{0xF0, 1};
    split.Feed(start.data(), start.size(), emit);
    const Bytes data(1000, 0x11);
    // The last pass starts with sent at or below the limit and adds 1000 more, so the data alone
    // exceeds kMaxSysEx whatever its value.
    for (std::size_t sent = 0; sent <= MessageSplitter::kMaxSysEx; sent += data.size())
        split.Feed(data.data(), data.size(), emit);
    // The drop happens while data is still arriving, before any F7 has been seen.
    EXPECT_FALSE(split.Open());
    EXPECT_EQ(split.Dropped(), 1u);
    // With the SysEx already given up, 11 and F7 count as stray bytes and vanish, leaving only the
    // note.
    const Bytes tail{0x11, 0xF7, 0x90, 60, 1};
    split.Feed(tail.data(), tail.size(), emit);
    EXPECT_EQ(delivered, (std::vector<Bytes>{{0x90, 60, 1}}));
}

}  // namespace
}  // namespace surfmix::midi
