// A JACK cycle read twice by a client run late: what the first read took is not taken again,
// and a port filled again between the reads is a gap.
#include "drivers/jack/read_again.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace surfmix::midi {
namespace {

struct Event {
    std::uint32_t time;
    std::vector<unsigned char> bytes;
};
using Read = std::vector<Event>;

ReadMark MarkOf(const Read& read) {
    ReadMark m;
    m.count = static_cast<std::uint32_t>(read.size());
    for (const Event& e : read)
        m.mark = MarkEvent(m.mark, e.time, e.bytes.data(), e.bytes.size());
    return m;
}

std::optional<std::uint32_t> Again(const Read& first, const Read& second) {
    return TakenBefore(
        MarkOf(first), static_cast<std::uint32_t>(second.size()),
        [&](std::uint32_t i, std::uint32_t* time, const unsigned char** bytes, std::size_t* n) {
            *time = second[i].time;
            *bytes = second[i].bytes.data();
            *n = second[i].bytes.size();
            return true;
        });
}

// A fader's move as the surface sends it, and a button.
const Event kNrpn99{10, {0xB0, 99, 0}};
const Event kNrpn98{10, {0xB0, 98, 9}};
const Event kNrpn6{12, {0xB0, 6, 0x42}};
const Event kNrpn38{12, {0xB0, 38, 0x11}};
const Event kPress{40, {0x90, 0x20, 0x7F}};

TEST(ReadAgainTest, WhatTheFirstReadTookIsNotTakenAgainAndAChangedPortIsAGap) {
    struct Case {
        std::string what;
        Read first, second;
        std::optional<std::uint32_t> taken;  // nullopt: a gap, the second read taken whole
    };
    const std::vector<Case> cases = {
        {"read while its writer filled it, then whole",
         {kNrpn99},
         {kNrpn99, kNrpn98, kNrpn6, kNrpn38},
         1},
        {"nothing the first time", {}, {kNrpn99, kNrpn98}, 0},
        {"the same both times: a button pressed once stays once", {kPress}, {kPress}, 1},
        {"filled again for a later cycle", {kNrpn99, kNrpn98}, {kNrpn6, kNrpn38}, std::nullopt},
        {"fewer than before", {kNrpn99, kNrpn98, kNrpn6}, {kNrpn99}, std::nullopt},
        {"the same bytes at another moment", {kPress}, {{41, kPress.bytes}}, std::nullopt},
        {"a byte changed", {kNrpn6}, {{12, {0xB0, 6, 0x43}}, kNrpn38}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Again(c.first, c.second), c.taken) << c.what;
}

TEST(ReadAgainTest, AnEventThatCannotBeReadIsAGap) {
    const Read first = {kPress};
    const auto taken = TakenBefore(
        MarkOf(first), 1,
        [](std::uint32_t, std::uint32_t*, const unsigned char**, std::size_t*) { return false; });
    EXPECT_EQ(taken, std::nullopt);
}

}  // namespace
}  // namespace surfmix::midi
