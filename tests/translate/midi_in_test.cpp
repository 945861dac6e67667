#include "translate/midi_in.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/trace.h"
#include "translate/input_logic.h"
#include "translate_fixture.h"

namespace surfmix {
namespace {

using testing::Bytes;
using testing::ConsoleSet;
using testing::Pack;
using testing::PortFixture;

class SurfaceInputTest : public PortFixture {};

TEST_F(SurfaceInputTest, NotesAreForwardedUnchangedAndOtherMessagesIgnored) {
    Surface(0x90, 60, 0);    // note-on, velocity 0
    Surface(0x83, 61, 64);   // note-off, channel 4
    Surface(0xA0, 60, 10);   // poly pressure
    Surface(0xC0, 5, 0);     // program change
    Surface(0xE0, 0, 64);    // pitch bend
    Surface(0xF8, 0, 0);     // clock
    Surface(0x90, 0x80, 1);  // no MIDI message: data byte with the top bit
    driver_.DeliverNow(kSurface, midi::kMimLongData, 0, 0);
    driver_.DeliverNow(kSurface, midi::kMimOpen, Pack(0x90, 1, 1), 0);
    MidiInProc(0, midi::kMimData, 0, Pack(0x90, 2, 2), 0);       // port not stored yet
    MidiInProc(0x7777, midi::kMimData, 0, Pack(0x90, 3, 3), 0);  // some other port

    auto queued = Queued();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].ForwardMessage, Pack(0x90, 60, 0));
    EXPECT_EQ(queued[1].ForwardMessage, Pack(0x83, 61, 64));
}

TEST_F(SurfaceInputTest, EncoderStepsBecomeNotesOnChannel14) {
    Surface(0xBF, 5, 0);   // equal to the start value, no direction yet: empty record
    Surface(0xBF, 5, 3);   // up: note 10
    Surface(0xBF, 5, 3);   // repeat: up again
    Surface(0xBF, 7, 0);   // encoder 7 goes... nowhere (equal), direction still up: note 14
    Surface(0xBF, 5, 1);   // down: note 11
    Surface(0xBF, 8, 0);   // encoder 8 repeats its value: down, note 17
    Surface(0xBF, 64, 9);  // note 128 does not exist: empty record, direction still followed
    Surface(0xBF, 9, 0);   // up was seen last: note 18
    Surface(0xBF, 99, 1);  // NRPN controllers on channel 16 are encoders too: note 198 > 127
    Surface(0xBF, 38, 1);  // note 76

    std::vector<std::uint32_t> forwarded;
    for (const auto& e : Queued())
        forwarded.push_back(e.ForwardMessage);
    auto note = [](int n) { return Pack(0x9D, static_cast<std::uint8_t>(n), 127); };
    EXPECT_EQ(forwarded, (std::vector<std::uint32_t>{0, note(10), note(10), note(14), note(11),
                                                     note(17), 0, note(18), 0, note(76)}));
    EXPECT_EQ(Load(EncoderLast[5]), 1);
    EXPECT_EQ(Load(EncoderLast[64]), 9);
    EXPECT_EQ(Load(EncoderDirection), kEncoderUp);
}

TEST_F(SurfaceInputTest, FaderMovesPostMscAndStoreTheLevelOfTheExecutorShown) {
    Store(CurrentPage, 2);
    SurfaceNrpn(0xB2, 3, 8192);  // channel 3
    Store(FixFlags[4], 1);
    Store(FixFlags[20], 1);  // past the fifteen checkboxes: fixes nothing
    Store(CurrentPage, 4);
    Store(FaderStore[4 + 90], 777);
    SurfaceNrpn(0xB0, 4, 1878);  // fixed: executor 1.5, and only its slot keeps the level
    SurfaceNrpn(0xB0, 20, 16383);
    Store(CurrentPage, 999);
    Store(FaderStore[998 * 30 + 29], 555);
    SurfaceNrpn(0xBE, 29, 999);  // the last executor of the last page

    auto q = Queued();
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[0].MscRequested, 1);
    EXPECT_EQ(q[0].MscPage, 2);
    EXPECT_EQ(q[0].MscFader, 4);
    EXPECT_EQ(q[0].MscValue, 8192);
    EXPECT_EQ(Load(FaderStore[33]), 8192);

    EXPECT_EQ(q[1].MscPage, 1);
    EXPECT_EQ(q[1].MscFader, 5);
    EXPECT_EQ(q[1].MscValue, 1000);
    EXPECT_EQ(Load(FaderStore[4]), 1000);
    EXPECT_EQ(Load(FaderStore[4 + 90]), 777);  // executor 4.5 is not the hand's

    EXPECT_EQ(q[2].MscPage, 4);
    EXPECT_EQ(q[2].MscFader, 21);
    EXPECT_EQ(Load(FaderStore[20 + 90]), 16383);
    EXPECT_EQ(Load(FaderStore[20]), 0);

    EXPECT_EQ(q[3].MscPage, 999);
    EXPECT_EQ(q[3].MscFader, 30);
    EXPECT_EQ(q[3].MscValue, 0);
    EXPECT_EQ(Load(FaderStore[998 * 30 + 29]), 0);
}

// A control numbered past the page's 30 faders would count into the next page's executors: it
// is no fader, so nothing is stored or sent, and the trace says so once for each number.
TEST_F(SurfaceInputTest, ControlsPastThirtyAreNoFaders) {
    std::vector<std::string> trace;
    SetTraceSink([&](const std::string& line) { trace.push_back(line); });
    for (int index : {30, 31, 60, 127, 157})
        Store(FaderStore[index], 4321);
    SurfaceNrpn(0xB0, 30, 8192);  // would be 2.1
    SurfaceNrpn(0xB0, 30, 9000);
    SurfaceNrpn(0xB0, 127, 9000);
    Store(CurrentPage, 2);
    SurfaceNrpn(0xB1, 30, 8192);  // would be 3.1
    SurfaceNrpn(0xB0, 31, 8192);
    SetTraceSink(nullptr);

    EXPECT_TRUE(Queued().empty());
    for (int index : {30, 31, 60, 127, 157})
        EXPECT_EQ(Load(FaderStore[index]), 4321) << index;
    EXPECT_EQ(trace, (std::vector<std::string>{
                         "surface: control 30 is past the 30 faders of a page: its moves are "
                         "neither stored nor sent",
                         "surface: control 127 is past the 30 faders of a page: its moves are "
                         "neither stored nor sent",
                         "surface: control 31 is past the 30 faders of a page: its moves are "
                         "neither stored nor sent"}));
    // The sequence is not left half-way: the next move of a fader goes through.
    SurfaceNrpn(0xB0, 29, 8192);
    ASSERT_EQ(Queued().size(), 1u);
    EXPECT_EQ(Queued()[0].MscFader, 30);
    EXPECT_EQ(Load(FaderStore[59]), 8192);
}

// Input lost between the parts of a move: what follows the gap starts afresh, so no part of the
// move before it lands on the fader named after it, and the console's port is not touched.
TEST_F(SurfaceInputTest, AGapInTheInputStartsTheNrpnSequenceAfresh) {
    struct Case {
        const char* name;
        int parts_before;  // of a move of fader 7 to 8192: 99, 98, 6
    } cases[] = {{"after 99", 1}, {"after 98", 2}, {"after 6", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before[] = {99, 98, 6};
        const int values[] = {0, 7, 64};
        for (int i = 0; i < c.parts_before; ++i)
            Surface(0xB0, before[i], values[i]);
        driver_.DeliverNow(kSurface, midi::kMimGap, 0, 0);
        // The rest of another move whose start was lost: nothing is made of either side.
        Surface(0xB0, 98, 9);
        Surface(0xB0, 6, 1);
        Surface(0xB0, 38, 5);
        EXPECT_TRUE(Queued().empty());
        EXPECT_EQ(CurrentNrpnState(), 0);
        SurfaceNrpn(0xB0, 2, 4000);  // a whole move after the gap goes through
        ASSERT_EQ(Queued().size(), 1u);
        EXPECT_EQ(Queued()[0].MscFader, 3);
        ResetEventQueue();
    }
}

class ConsoleInputTest : public PortFixture {};

TEST_F(ConsoleInputTest, SetsStoreTheLevelAndAskForFeedback) {
    Store(CurrentPage, 2);
    ConsoleSysEx(ConsoleSet(2, 4, 8000));
    Store(FixFlags[5], 1);
    Store(CurrentPage, 3);
    ConsoleSysEx(ConsoleSet(1, 6, 300));
    Store(FixFlags[20], 1);
    Store(CurrentPage, 2);
    ConsoleSysEx(
        ConsoleSet(1, 21, 400));  // fixed above 14 is not honoured: executor 20 is off-page
    ConsoleSysEx({0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 4, 0x02, 0x00, 0x40, 0x00});  // no F7
    ConsoleSysEx({0xF0, 0x7E, 0x7F, 0x02, 0x01, 0x06, 5, 0x02, 0x00, 0x40, 0xF7});
    ConsoleSysEx({0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x01, 6, 0x02, 0x00, 0x40, 0xF7});  // GO
    ConsoleSysEx({0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0xF7});                       // 7 bytes
    ConsoleSysEx({0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x85, 0x01, 0x00, 0x40, 0xF7});
    // Executor 2.31 is on no surface fader; page 0 is no page.
    ConsoleSysEx({0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 30, 0x02, 0x00, 0x40, 0xF7});
    ConsoleSysEx({0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 4, 0x00, 0x00, 0x40, 0xF7});

    // Each level asks for feedback on its executor; the fader is chosen when it is handled.
    auto q = Queued();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(Load(FaderStore[33]), 8000);
    EXPECT_EQ(q[0].FeedbackRequested, 1);
    EXPECT_EQ(q[0].FeedbackByExecutor, 1);
    EXPECT_EQ(q[0].FeedbackExecutor, 33);
    EXPECT_EQ(q[0].FeedbackValue, 8000);
    EXPECT_EQ(q[0].CoarseRequested, 1);
    EXPECT_EQ(q[0].CoarseValue, 8000);
    EXPECT_EQ(q[0].MscRequested | q[0].NewPage, 0);
    EXPECT_EQ(Load(FaderStore[5]), 300);  // also not overwritten by the masked 0x85
    EXPECT_EQ(q[1].FeedbackExecutor, 5);
    EXPECT_EQ(q[2].FeedbackExecutor, 20);
    EXPECT_EQ(Load(FaderStore[20]), 400);
    for (int i : {4, 34, 35, 36, 60})
        EXPECT_EQ(Load(FaderStore[i]), 0) << i;

    // Every buffer came back to the driver.
    EXPECT_EQ(driver_.QueuedBuffers(kConsole), static_cast<size_t>(kBuffers));
}

TEST_F(ConsoleInputTest, NotesFromTheConsoleGoBackToTheConsole) {
    driver_.InjectShortBytes(kConsole, 0x91, 10, 100);
    driver_.InjectShortBytes(kConsole, 0xB0, 10, 100);  // other channel messages: ignored
    driver_.WaitIdle();
    auto q = Queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].ForwardMessage, Pack(0x91, 10, 100));
    HandleQueued();
    EXPECT_EQ(SentBytes(kConsole), (std::vector<Bytes>{{0x91, 10, 100}}));
    EXPECT_TRUE(SentBytes(kSurface).empty());
}

TEST_F(ConsoleInputTest, BuffersAreRecycledOrReleased) {
    // A count beyond the buffer is held to the buffer (the sanitizer build sees any overrun).
    blocks_.push_back(std::make_unique<midi::SysExBlock>());
    midi::MidiHeader* header = &blocks_.back()->header;
    const Bytes set = ConsoleSet(1, 5, 200);
    std::fill(std::begin(blocks_.back()->data), std::end(blocks_.back()->data), 0xF7);
    std::copy(set.begin(), set.end() - 3, blocks_.back()->data);
    header->lpData = blocks_.back()->data;
    header->dwBufferLength = midi::kSysExBufferSize;
    header->dwBytesRecorded = 100000;
    driver_.DeliverNow(kConsole, midi::kMimLongData, reinterpret_cast<std::uintptr_t>(header), 0);
    // Value read from bytes 8 and 9, neither a data byte: their top bits do not count.
    EXPECT_EQ(Load(FaderStore[4]), 0x77 * 128 + 0x77);
    EXPECT_EQ(driver_.QueuedBuffers(kConsole), static_cast<size_t>(kBuffers + 1));

    // A failing re-prepare keeps the buffer out of the pool.
    driver_.on_call = [](const std::string& op, midi::MidiHandle, int) {
        return op == "InPrepareHeader" ? midi::kErrorNoMem : midi::kNoError;
    };
    ConsoleSysEx(ConsoleSet(1, 4, 100));
    driver_.on_call = nullptr;
    EXPECT_EQ(driver_.QueuedBuffers(kConsole), static_cast<size_t>(kBuffers));

    // A broken message's buffer goes back as a whole one's does, however many come; a broken
    // message that begins as a SET sets nothing. The trace says it once.
    std::vector<std::string> trace;
    SetTraceSink([&](const std::string& line) { trace.push_back(line); });
    Bytes broken = ConsoleSet(1, 6, 300);
    broken.pop_back();
    for (int i = 0; i < kBuffers + 100; ++i)
        driver_.InjectLongError(kConsole, broken);
    driver_.WaitIdle();
    SetTraceSink(nullptr);
    EXPECT_EQ(driver_.QueuedBuffers(kConsole), static_cast<size_t>(kBuffers));
    EXPECT_EQ(Load(FaderStore[5]), 0);
    EXPECT_EQ(trace, std::vector<std::string>{
                         "console: a broken SysEx message came; its buffer is used again"});
    ConsoleSysEx(ConsoleSet(1, 4, 150));
    EXPECT_EQ(driver_.DroppedSysEx(), 0u);
    EXPECT_EQ(Load(FaderStore[3]), 150);
    EXPECT_EQ(driver_.QueuedBuffers(kConsole), static_cast<size_t>(kBuffers));

    // Empty buffers handed back by a reset are unprepared, not re-added; no header, no call.
    driver_.ClearCalls();
    driver_.DeliverNow(kConsole, midi::kMimLongData, 0, 0);
    blocks_.push_back(std::make_unique<midi::SysExBlock>());
    midi::MidiHeader* empty = &blocks_.back()->header;
    empty->lpData = blocks_.back()->data;
    empty->dwBufferLength = midi::kSysExBufferSize;
    driver_.DeliverNow(kConsole, midi::kMimLongData, reinterpret_cast<std::uintptr_t>(empty), 0);
    EXPECT_EQ(driver_.Calls(), (std::vector<std::string>{"InUnprepareHeader"}));
    EXPECT_EQ(driver_.QueuedBuffers(kConsole), static_cast<size_t>(kBuffers));
}

}  // namespace
}  // namespace surfmix
