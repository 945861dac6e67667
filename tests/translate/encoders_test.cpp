#include "translate/encoders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/trace.h"
#include "translate/input_logic.h"
#include "translate_fixture.h"

namespace surfmix {
namespace {

using testing::Bytes;
using testing::PortFixture;

TEST(ScaleFaderLevelTest, UsableRangeMapsOntoTheConsoleScale) {
    const struct {
        int raw, scaled;
    } cases[] = {{0, 0},         {999, 0},       {1000, 0},     {1001, 1},
                 {1878, 1000},   {8191, 8190},   {8192, 8192},  {15382, 16381},
                 {15383, 16383}, {15384, 16383}, {16383, 16383}};
    for (const auto& c : cases) {
        EXPECT_EQ(ScaleFaderLevel(c.raw, 1000, 15383, 14383), c.scaled) << "raw " << c.raw;
    }
    // Never leaves 0..16383 and never runs backwards, whatever the surface sends.
    int previous = 0;
    for (int raw = 0; raw <= 16383; ++raw) {
        const int scaled = ScaleFaderLevel(raw, 1000, 15383, 14383);
        ASSERT_GE(scaled, previous) << raw;
        ASSERT_LE(scaled, 16383) << raw;
        previous = scaled;
    }
}

TEST(EncodersTest, ShortMessagesArePackedStatusFirst) {
    EXPECT_EQ(PackShortMessage(10, 127, 14), 0x007F0A9Du);
    EXPECT_EQ(PackShortMessage(0, 127, 1), 0x007F0090u);
    const struct {
        int controller, level;
        std::uint32_t packed;
    } coarse[] = {{5, 16383, 0x7F05BF},
                  {5, 127, 0x0005BF},
                  {130, 8192, 0x4002BF},
                  {3, 500, 0x0303BF},
                  {-10, 0, 0x0076BF}};
    for (const auto& c : coarse) {
        EXPECT_EQ(EncodeCoarse(c.controller, c.level), c.packed) << c.controller << " " << c.level;
    }

    auto nrpn = EncodeSurfaceNrpn(4, 1000);
    ASSERT_TRUE(nrpn);
    EXPECT_EQ(*nrpn, (std::array<std::uint32_t, 4>{0x0063B9, 0x0462B9, 0x0706B9, 0x6826B9}));
    // No byte of 0x80 or more may reach the surface as data.
    EXPECT_FALSE(EncodeSurfaceNrpn(-10, 8000));
    EXPECT_FALSE(EncodeSurfaceNrpn(128, 8000));
    EXPECT_FALSE(EncodeSurfaceNrpn(4, 16384));
    EXPECT_FALSE(EncodeSurfaceNrpn(4, -1));

    EXPECT_TRUE(ShortMessageValid(0x7F0A9D));
    EXPECT_FALSE(ShortMessageValid(0x800A9D));
    EXPECT_FALSE(ShortMessageValid(0x7F8A9D));
    EXPECT_FALSE(ShortMessageValid(0x7F0A1D));
    EXPECT_FALSE(ShortMessageValid(0x0000F0));
}

TEST(EncodersTest, MscSetBytes) {
    using Msc = std::array<std::uint8_t, kMscSetLength>;
    const struct {
        int page, fader, level;
        std::optional<Msc> bytes;
    } cases[] = {
        {1, 1, 0, Msc{0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0xF7}},
        {1, 3, 16383, Msc{0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x02, 0x01, 0x7F, 0x7F, 0xF7}},
        {1, 128, 1, Msc{0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x7F, 0x01, 0x01, 0x00, 0xF7}},
        {2, 3, 8192, Msc{0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x02, 0x02, 0x00, 0x40, 0xF7}},
        {3, 0, 500, std::nullopt},
        {3, -128, 500, std::nullopt},
        {2, 129, 500, std::nullopt},  // executor 129 of a page: no 7-bit byte
        {0, 1, 500, std::nullopt},
        {-1, 1, 500, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeMscSet(c.page, c.fader, c.level, 0x7F, 0x01), c.bytes)
            << "page " << c.page << " fader " << c.fader;
    }
    // Device ID and command format come from the prefix the port code set up.
    EXPECT_EQ(EncodeMscSet(1, 1, 0, 0x10, 0x02)->at(2), 0x10);
    EXPECT_EQ(EncodeMscSet(1, 1, 0, 0x10, 0x02)->at(4), 0x02);
}

// Executor n of page p as the console reads and sends it: control bytes n - 1 and p. A move of
// surface fader n on page p reaches that executor, and the console's level for it comes back to
// the same store entry and motor fader.
TEST(EncodersTest, EveryPageTheConsoleCanAddressIsReachedBothWays) {
    const struct {
        int page, fader;
        std::uint8_t first, second;
    } cases[] = {
        {1, 1, 0x00, 0x01},  {1, 30, 0x1D, 0x01},  {2, 1, 0x00, 0x02},    {2, 30, 0x1D, 0x02},
        {5, 1, 0x00, 0x05},  {5, 9, 0x08, 0x05},   {5, 30, 0x1D, 0x05},   {6, 1, 0x00, 0x06},
        {6, 30, 0x1D, 0x06}, {127, 1, 0x00, 0x7F}, {127, 30, 0x1D, 0x7F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("page " + std::to_string(c.page) + " fader " + std::to_string(c.fader));
        const auto bytes = EncodeMscSet(c.page, c.fader, 8192, 0x7F, 0x01);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(*bytes,
                  (std::array<std::uint8_t, kMscSetLength>{0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06,
                                                           c.first, c.second, 0x00, 0x40, 0xF7}));
        const auto set = ParseMscSet(bytes->data(), bytes->size());
        ASSERT_TRUE(set.has_value());
        EXPECT_EQ(set->control, (c.page - 1) * 30 + c.fader - 1);
        EXPECT_EQ(set->value, 8192);
        EXPECT_EQ(FeedbackTarget(set->control, c.page, 0), c.fader - 1);
        // Shown on no other page.
        EXPECT_EQ(FeedbackTarget(set->control, c.page + 1, 0), std::nullopt);
    }
    // Pages past the page byte cannot be addressed at all.
    for (int page : {128, 999})
        EXPECT_EQ(EncodeMscSet(page, 1, 8192, 0x7F, 0x01), std::nullopt) << page;
    // A fixed executor goes out and comes back as page 1's, and stays on its fader on any page.
    const auto fixed = EncodeMscSet(1, 4, 100, 0x7F, 0x01);
    ASSERT_TRUE(fixed.has_value());
    const auto set = ParseMscSet(fixed->data(), fixed->size());
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->control, 3);
    for (int page : {1, 6, 128})
        EXPECT_EQ(FeedbackTarget(set->control, page, 1u << 3), 3) << page;
}

class SendersTest : public PortFixture {};

TEST_F(SendersTest, EachSenderUsesItsOwnPort) {
    EXPECT_EQ(BCF_Send_MIDI(5, 16383), 0);
    BCF_Send_MIDI(5, 127);
    BCF_Send_MIDI(130, 8192);
    SendSurfaceNrpn(4, 1000);
    MA_Send_MIDI(0x7F0A9D);
    MA_Send_MIDI(0x7F8A9D);  // not a MIDI message: dropped
    SendMscSet(1, 1, 0);
    SendMscSet(3, 0, 500);
    SendMscSet(3, -128, 500);

    EXPECT_EQ(SentBytes(kSurface), (std::vector<Bytes>{{0xBF, 0x05, 0x7F},
                                                       {0xBF, 0x05, 0x00},
                                                       {0xBF, 0x02, 0x40},
                                                       {0xB9, 0x63, 0x00},
                                                       {0xB9, 0x62, 0x04},
                                                       {0xB9, 0x06, 0x07},
                                                       {0xB9, 0x26, 0x68}}));
    EXPECT_EQ(
        SentBytes(kConsole),
        (std::vector<Bytes>{{0x9D, 0x0A, 0x7F},
                            {0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x00, 0x01, 0x00, 0x00, 0xF7}}));

    // A failed short message is reported to the caller as 1.
    driver_.on_call = [](const std::string& op, midi::MidiHandle, int) {
        return op == "OutShortMsg" ? midi::kErrorInvalHandle : midi::kNoError;
    };
    EXPECT_EQ(BCF_Send_MIDI(5, 16383), 1);
    driver_.on_call = nullptr;

    // A closed console output sends nothing.
    midi::ConsoleMidiOut = 0;
    SendMscSet(1, 1, 0);
    EXPECT_EQ(driver_.SentTo(kConsole).size(), 2u);
}

TEST_F(SendersTest, MovesOnPagesPastThePageByteAreNotSentAndTracedOnceAPage) {
    std::vector<std::string> trace;
    SetTraceSink([&](const std::string& line) { trace.push_back(line); });
    SendMscSet(128, 1, 100);
    SendMscSet(128, 30, 200);
    SendMscSet(999, 2, 300);
    SendMscSet(128, 3, 400);
    SendMscSet(127, 30, 500);
    SetTraceSink(nullptr);
    EXPECT_EQ(SentBytes(kConsole), (std::vector<Bytes>{{0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x1D,
                                                        0x7F, 500 & 0x7F, 500 >> 7, 0xF7}}));
    const std::string tail =
        " has no MSC SET address (pages 1..127): its fader moves are not "
        "sent to the console";
    EXPECT_EQ(trace, (std::vector<std::string>{"MSC: page 128" + tail, "MSC: page 999" + tail}));
}

TEST_F(SendersTest, LongMessageHeaderIsLeftAloneUntilTheDriverIsDone) {
    std::vector<std::string> failures;
    std::mutex failures_mutex;
    SetTraceSink([&](const std::string& line) {
        std::lock_guard<std::mutex> hold(failures_mutex);
        failures.push_back(line);
    });

    // A device that needs a moment per message: each send waits, then unprepares cleanly.
    driver_.long_message_busy = std::chrono::milliseconds(3);
    SendMscSet(1, 1, 100);
    SendMscSet(1, 2, 200);
    EXPECT_EQ(driver_.SentTo(kConsole).size(), 2u);

    // A device that outlasts the wait: the next message must not overwrite the bytes it holds.
    driver_.long_message_busy = std::chrono::milliseconds(400);
    SendMscSet(1, 3, 300);
    const Bytes held(midi::MscOutBuffer.begin(), midi::MscOutBuffer.begin() + kMscSetLength);
    SendMscSet(1, 4, 400);
    EXPECT_EQ(driver_.SentTo(kConsole).size(), 3u);
    EXPECT_EQ(Bytes(midi::MscOutBuffer.begin(), midi::MscOutBuffer.begin() + kMscSetLength), held);
    EXPECT_EQ(held[6], 0x02);

    // Once the driver lets go, sending goes on.
    driver_.WaitIdle();
    driver_.long_message_busy = std::chrono::microseconds(0);
    SendMscSet(1, 5, 500);
    auto sent = SentBytes(kConsole);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3][6], 0x04);

    SetTraceSink(nullptr);
    EXPECT_TRUE(failures.empty()) << failures.front();
}

}  // namespace
}  // namespace surfmix
