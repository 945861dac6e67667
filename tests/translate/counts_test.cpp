// Every message accounted for, road by road, over the in-memory driver: what each road counts as
// received, and how each way a message can end shows in its counts, so the balance holds.
#include "core/counts.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "translate_fixture.h"

namespace surfmix {
namespace {

using testing::ConsoleSet;
using testing::g_ticks;
using testing::PortFixture;

// The table fills these fields by position, so their order is fixed: {Road::kSurface, 1, 0, 0,
// Drop::kNoFader, 1} reads received 1, sent 0, superseded 0, then the reason and its one drop.
struct Expect {
    Road road;
    std::uint64_t received = 0, sent = 0, superseded = 0;
    std::optional<Drop> why = std::nullopt;  // every drop of the road has this reason
    std::uint64_t dropped = 0;
    std::uint64_t gaps = 0;
};

// Declared ahead because Case takes a CountsTest& while CountsTest derives from
// WithParamInterface<Case>.
class CountsTest;
struct Case {
    const char* name;
    std::function<void(CountsTest&)> act;
    std::vector<Expect> expect;  // roads not named count nothing
};

// The helpers are public because the case lambdas in kCases are not members. Input helpers that
// queue something need a Handle after them, unless the dispatcher thread is running.
class CountsTest : public PortFixture, public ::testing::WithParamInterface<Case> {
  public:
    void SetUp() override {
        PortFixture::SetUp();
        // Reset after the base set-up, so that nothing counted during it enters the case's
        // balance.
        ResetCounts();
    }
    void TearDown() override {
        // The hook goes first, so that driver calls made by the base tear-down are neither slowed
        // nor noted as drops.
        driver_.on_call = nullptr;
        PortFixture::TearDown();
    }

    // A surface fader move on channel 1, as the surface sends it.
    void Move(int fader, int raw) { SurfaceNrpn(0xB0, fader, raw); }
    // Executors count from 1 and faders from 0: on page 1, Console(1, 3, value) aims at the fader
    // that Move(2, raw) moves.
    void Console(int page, int executor, int value) {
        ConsoleSysEx(ConsoleSet(page, executor, value));
    }
    void Gap(int device) { driver_.DeliverNow(device, midi::kMimGap, 0, 0); }
    void Handle() { HandleQueued(); }
    void PageTo(int page) {
        PostEvent([page](ControlEvent& e) { e.NewPage = static_cast<std::int16_t>(page); });
    }
    // Past every hold-off; levels held back for their end are shown.
    void PastHoldOff() {
        // The clock is a fake one and these cases run no dispatcher thread, so its wake at the end
        // of a hold-off is played by hand.
        g_ticks += 2000;
        ShowHeldLevels(g_ticks);
    }
    // The driver answers `result` to each send of `op` to `device`'s port, having noted `why`.
    void DriverDrops(const std::string& op, int device, std::optional<Drop> why,
                     midi::MidiResult result) {
        // The handle is read once, when the hook is installed, and copied into it.
        const midi::MidiHandle out = driver_.OutHandle(device);
        driver_.on_call = [=](const std::string& called, midi::MidiHandle port, int) {
            if (called != op || port != out) return midi::kNoError;
            // Noted before the answer goes back, so the reason is already there when the sender
            // looks at the result. For a held port, which answers success, the note is the one
            // sign of the drop.
            if (why) NoteSendDropped(*why);
            return result;
        };
    }
    // With the dispatcher running and its line shown behind by two slow sends (`warm_up`), the
    // input of `batch` while it may send nothing, then everything handled.
    void BehindALine(const std::function<void()>& warm_up, const std::function<void()>& batch) {
        StartDispatcher();
        warm_up();
        WaitHandled();
        {
            // A note taken in first stops the dispatcher at SendLock: the whole batch then joins
            // the table in one take.
            std::lock_guard<std::recursive_mutex> hold(SendLock);
            // The note adds nothing to the roads checked: the slow console case still expects 7
            // received, two warm-up moves and five of the batch.
            PostEvent([](ControlEvent& e) { e.ForwardMessage = 0x7F3C90; });
            // An empty queue shows that the dispatcher has taken the note. Without this wait, part
            // of the batch could be taken along with it.
            while (!Queued().empty())
                std::this_thread::yield();
            batch();
        }
        // Waits after the block has released SendLock; with the lock still held, the dispatcher
        // could not send and the wait would not end.
        WaitHandled();
        StopDispatcher();
    }
    void SlowSurfaceLine() {
        // A motor level is several short messages, so at 1 ms each it keeps the line busy for some
        // milliseconds. The console line is slowed by long_message_busy instead, as a SET is one
        // long message.
        const midi::MidiHandle out = driver_.OutHandle(kSurface);
        driver_.on_call = [out](const std::string& op, midi::MidiHandle port, int) {
            if (op == "OutShortMsg" && port == out)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return midi::kNoError;
        };
    }

    using PortFixture::driver_;
    using PortFixture::kConsole;
    using PortFixture::kSurface;
    using PortFixture::Surface;
};

// The scaled level of a raw surface position, as the console gets it.
int Scaled(int raw) {
    // Raw 1000 becomes 0 and raw 15383 becomes 16383; 14383 is the span between the two raw ends.
    return ScaleFaderLevel(raw, 1000, 15383, 14383);
}

const Case kCases[] = {
    {"a move sent", [](CountsTest& t) { t.Move(2, 8000), t.Handle(); }, {{Road::kSurface, 1, 1}}},
    {"a control past the thirty faders",
     [](CountsTest& t) { t.Move(31, 8000), t.Handle(); },
     {{Road::kSurface, 1, 0, 0, Drop::kNoFader, 1}}},
    {"no console output",
     [](CountsTest& t) {
         // The handle is put back after Handle, since the move looks for its port when it is
         // handled, not when it is queued.
         const midi::MidiHandle out = midi::ConsoleMidiOut.exchange(0);
         t.Move(2, 8000), t.Handle();
         midi::ConsoleMidiOut = out;
     },
     {{Road::kSurface, 1, 0, 0, Drop::kNoPort, 1}}},
    {"a page past 127",
     [](CountsTest& t) {
         Store(CurrentPage, 128);
         t.Move(2, 8000), t.Handle();
     },
     {{Road::kSurface, 1, 0, 0, Drop::kPagePast127, 1}}},
    {"a move cut by a gap, and a whole one after it",
     [](CountsTest& t) {
         // Two of the four controllers of a move: enough to begin one, which the first gap then
         // cuts. That move counts as received and dropped, so 2 received balance 1 sent and 1
         // dropped, beside 2 gaps.
         t.Surface(0xB0, 99, 0);
         t.Surface(0xB0, 98, 2);
         t.Gap(CountsTest::kSurface);
         t.Gap(CountsTest::kSurface);  // nothing begun: no move lost
         t.Move(2, 8000), t.Handle();
     },
     {{Road::kSurface, 2, 1, 0, Drop::kGap, 1, 2}}},
    {"a full ring to the console",
     [](CountsTest& t) {
         t.DriverDrops("OutLongMsg", CountsTest::kConsole, Drop::kFullRing, midi::kErrorNotReady);
         t.Move(2, 8000), t.Handle();
     },
     {{Road::kSurface, 1, 0, 0, Drop::kFullRing, 1}}},
    {"a held console port, which answers success",
     [](CountsTest& t) {
         t.DriverDrops("OutLongMsg", CountsTest::kConsole, Drop::kHeldPort, midi::kNoError);
         t.Move(2, 8000), t.Handle();
     },
     {{Road::kSurface, 1, 0, 0, Drop::kHeldPort, 1}}},
    {"a send the driver refuses",
     [](CountsTest& t) {
         // No reason is noted here, so the error alone must lead to kFailedSend.
         t.DriverDrops("OutLongMsg", CountsTest::kConsole, std::nullopt, midi::kErrorNoDriver);
         t.Move(2, 8000), t.Handle();
     },
     {{Road::kSurface, 1, 0, 0, Drop::kFailedSend, 1}}},
    {"moves superseded on a slow console line",
     [](CountsTest& t) {
         t.driver_.long_message_busy = std::chrono::microseconds(3500);
         // Two different executors, so neither warm-up move supersedes the other. Of 7 moves
         // received, these two and the newest of the batch are sent, and the other 4 are
         // superseded.
         t.BehindALine([&] { t.Move(20, 2000), t.Move(21, 2000); },
                       [&] {
                           for (int i = 0; i < 5; ++i)
                               t.Move(2, 3000 + i * 100);
                       });
     },
     {{Road::kSurface, 7, 3, 4}}},

    {"a console level shown",
     [](CountsTest& t) { t.Console(1, 3, 5000), t.Handle(); },
     {{Road::kConsole, 1, 1}, {Road::kMotor, 1, 1}}},
    {"a console level on no fader of the page shown",
     [](CountsTest& t) { t.Console(2, 3, 5000), t.Handle(); },
     {{Road::kConsole, 1, 0, 0, Drop::kNoFader, 1}}},
    {"a console level held back, superseded by a newer one, which is shown at the end",
     [](CountsTest& t) {
         // The hand's move starts the hold-off; without it the console's level would go to the
         // motor at once and nothing would be held.
         t.Move(2, 8000), t.Handle();
         t.Console(1, 3, 5000), t.Console(1, 3, 6000), t.Handle();
         t.PastHoldOff();
     },
     {{Road::kSurface, 1, 1}, {Road::kConsole, 2, 1, 1}, {Road::kMotor, 1, 1}}},
    {"a held console level superseded by the hand",
     [](CountsTest& t) {
         t.Move(2, 8000), t.Handle();
         t.Console(1, 3, 5000), t.Handle();
         // The newer move ends the held 5000 as superseded, so PastHoldOff finds nothing to show
         // and the motor road stays at zero.
         t.Move(2, 9000), t.Handle();
         t.PastHoldOff();
     },
     {{Road::kSurface, 2, 2}, {Road::kConsole, 1, 0, 1}}},
    {"the console's answer where the motor stands",
     [](CountsTest& t) {
         t.Move(2, 8000), t.Handle();
         t.Console(1, 3, Scaled(8000)), t.Handle();
         t.PastHoldOff();
     },
     {{Road::kSurface, 1, 1}, {Road::kConsole, 1, 0, 0, Drop::kAlreadyThere, 1}}},
    {"the console's answer to a level the hand has left",
     [](CountsTest& t) {
         // The console answers the first of two moves 20 ms after the second. Its level matches
         // one sent earlier, not the latest, so it is dropped as an old echo without waiting for
         // the hold-off to end.
         t.Move(2, 4000), t.Handle();
         g_ticks += 20;
         t.Move(2, 12000), t.Handle();
         g_ticks += 20;
         t.Console(1, 3, Scaled(4000)), t.Handle();
     },
     {{Road::kSurface, 2, 2}, {Road::kConsole, 1, 0, 0, Drop::kOlderEcho, 1}}},
    {"a held console level whose fader shows another page",
     [](CountsTest& t) {
         t.Move(2, 8000), t.Handle();
         t.Console(1, 3, 5000), t.Handle();
         // The held level belongs to executor 3 of page 1; once page 2 is shown, no fader stands
         // for it.
         t.PageTo(2), t.Handle();
     },
     {{Road::kSurface, 1, 1}, {Road::kConsole, 1, 0, 0, Drop::kNoFader, 1}}},
    {"a gap on the console input",
     [](CountsTest& t) { t.Gap(CountsTest::kConsole); },
     {{Road::kConsole, 0, 0, 0, std::nullopt, 0, 1}}},
    {"what waits at shutdown",
     [](CountsTest& t) {
         t.Move(2, 8000), t.Handle();
         t.Console(1, 3, 5000), t.Handle();  // held back
         t.Move(4, 8000);                    // never taken in
         // Counts both kinds of waiting message: the console level held for its hold-off and the
         // move still in the queue. The first move was already sent and stays so.
         CountWaitingAtStop();
     },
     {{Road::kSurface, 2, 1, 0, Drop::kShutdown, 1},
      {Road::kConsole, 1, 0, 0, Drop::kShutdown, 1}}},

    {"no surface output",
     [](CountsTest& t) {
         // A level passed on to a motor ends as sent on the console road and begins as received on
         // the motor road. A missing surface port is therefore a drop of the motor road alone.
         const midi::MidiHandle out = midi::SurfaceOut.exchange(0);
         t.Console(1, 3, 5000), t.Handle();
         midi::SurfaceOut = out;
     },
     {{Road::kConsole, 1, 1}, {Road::kMotor, 1, 0, 0, Drop::kNoPort, 1}}},
    {"a full ring to the surface",
     [](CountsTest& t) {
         // However many of the level's short messages fail, the level counts as one drop.
         t.DriverDrops("OutShortMsg", CountsTest::kSurface, Drop::kFullRing, midi::kErrorNotReady);
         t.Console(1, 3, 5000), t.Handle();
     },
     {{Road::kConsole, 1, 1}, {Road::kMotor, 1, 0, 0, Drop::kFullRing, 1}}},
    {"a held surface port",
     [](CountsTest& t) {
         t.DriverDrops("OutShortMsg", CountsTest::kSurface, Drop::kHeldPort, midi::kNoError);
         t.Console(1, 3, 5000), t.Handle();
     },
     {{Road::kConsole, 1, 1}, {Road::kMotor, 1, 0, 0, Drop::kHeldPort, 1}}},
    {"motor levels superseded on a slow surface line",
     [](CountsTest& t) {
         t.SlowSurfaceLine();
         // All 7 levels leave the console road as sent, because superseding happens while they
         // wait for the surface line: the two warm-up levels and the newest of the five go out, 4
         // are superseded.
         t.BehindALine([&] { t.Console(1, 21, 2000), t.Console(1, 22, 2000); },
                       [&] {
                           for (int i = 0; i < 5; ++i)
                               t.Console(1, 3, 3000 + i * 100);
                       });
     },
     {{Road::kConsole, 7, 7}, {Road::kMotor, 7, 3, 4}}},
};

TEST_P(CountsTest, EachWayAMessageEndsIsCountedAndTheBalanceHolds) {
    const Case& c = GetParam();
    c.act(*this);
    // Walks all roads, not just those the case names, so a message counted on the wrong road fails
    // too.
    for (int r = 0; r < kRoadCount; ++r) {
        const Road road = static_cast<Road>(r);
        SCOPED_TRACE(CountsLine(road));
        // Starts from zeros, which stand if the case has no entry for this road. If it had two,
        // the later would win.
        Expect e{road};
        for (const Expect& x : c.expect)
            if (x.road == road) e = x;
        const RoadTally t = Tally(road);
        EXPECT_EQ(t.received, e.received);
        EXPECT_EQ(t.sent, e.sent);
        EXPECT_EQ(t.superseded, e.superseded);
        EXPECT_EQ(t.Dropped(), e.dropped);
        // The same number is expected of the total and of this one reason, which leaves no room
        // for a drop under another reason.
        if (e.why) {
            EXPECT_EQ(t.dropped[static_cast<int>(*e.why)], e.dropped);
        }
        EXPECT_EQ(t.gaps, e.gaps);
        // Received less sent, superseded and dropped must be zero, as in 7 - 3 - 4. Gaps stand
        // outside this sum.
        EXPECT_EQ(t.Unaccounted(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, CountsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             // Test names may not hold spaces or punctuation, so "a move sent"
                             // becomes "amovesent". Case names must still differ once stripped, as
                             // GoogleTest refuses duplicates. The cast keeps isalnum defined for
                             // negative chars.
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

// The trace's line says what a system test reads: the four totals and each reason.
TEST(CountsLineTest, SaysTheTotalsTheReasonsAndWhatIsNotAccountedFor) {
    // The counts outlive a single test and this one has no fixture, so it clears them before and
    // after itself.
    ResetCounts();
    // Four received against one sent, one superseded and one dropped leaves 1 unaccounted for.
    for (int i = 0; i < 4; ++i)
        CountReceived(Road::kSurface);
    CountSent(Road::kSurface);
    CountSuperseded(Road::kSurface);
    CountDropped(Road::kSurface, Drop::kGap);
    CountGap(Road::kSurface);
    EXPECT_EQ(CountsLine(Road::kSurface),
              "messages, surface moves: received 4, sent 1, superseded 1, dropped 1 (a gap: 1), "
              "input gaps 1, unaccounted 1");
    // A road with nothing counted shows neither the reasons in brackets nor the unaccounted part.
    EXPECT_EQ(CountsLine(Road::kMotor),
              "messages, motor levels: received 0, sent 0, superseded 0, dropped 0, input gaps 0");
    ResetCounts();
}

}  // namespace
}  // namespace surfmix
