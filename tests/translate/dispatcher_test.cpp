#include "translate/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/trace.h"
#include "placement.h"
#include "translate/echo_delay.h"
#include "translate/encoders.h"
#include "translate_fixture.h"

namespace surfmix {
namespace {

using testing::Bytes;
using testing::ConsoleSet;
using testing::g_ticks;
using testing::Placement;
using testing::PortFixture;

std::mutex g_commands_mutex;
std::vector<std::pair<std::string, std::int32_t>> g_commands;
std::uint8_t g_command_result = 1;

std::uint8_t RecordCommand(const std::string& command, std::int32_t timeout_ms) {
    std::lock_guard<std::mutex> hold(g_commands_mutex);
    g_commands.emplace_back(command, timeout_ms);
    return g_command_result;
}

std::vector<std::pair<std::string, std::int32_t>> Commands() {
    std::lock_guard<std::mutex> hold(g_commands_mutex);
    return g_commands;
}

std::string ExpectedPageText() {
    std::string text;
    for (int i = 1; i <= 30; ++i)
        text += "Exec " + std::to_string(i) + " At + 0\r\n";
    return text;
}

// Fader numbers of the NRPN (98) and coarse messages the surface received, in order.
struct SurfaceLog {
    std::vector<int> nrpn_faders, nrpn_levels, coarse_faders, coarse_values;
};
SurfaceLog ReadSurface(const std::vector<Bytes>& sent) {
    SurfaceLog log;
    int msb = 0;
    for (const auto& m : sent) {
        if (m[0] == 0xB9 && m[1] == 98) log.nrpn_faders.push_back(m[2]);
        if (m[0] == 0xB9 && m[1] == 6) msb = m[2];
        if (m[0] == 0xB9 && m[1] == 38) log.nrpn_levels.push_back(msb * 128 + m[2]);
        if (m[0] == 0xBF) {
            log.coarse_faders.push_back(m[1]);
            log.coarse_values.push_back(m[2]);
        }
    }
    return log;
}

class DispatcherTest : public PortFixture {
  protected:
    void SetUp() override {
        PortFixture::SetUp();
        std::lock_guard<std::mutex> hold(g_commands_mutex);
        g_commands.clear();
        g_command_result = 1;
    }

    static ControlEvent FaderMove(int page, int fader, int value) {
        ControlEvent e;
        e.MscRequested = 1;
        e.MscPage = static_cast<std::int16_t>(page);
        e.MscFader = static_cast<std::int8_t>(fader);
        e.MscValue = static_cast<std::int16_t>(value);
        return e;
    }
    static ControlEvent Feedback(int fader, int value) {
        ControlEvent e;
        e.FeedbackRequested = e.CoarseRequested = 1;
        e.FeedbackFader = e.CoarseFader = static_cast<std::int8_t>(fader);
        e.FeedbackValue = e.CoarseValue = static_cast<std::int16_t>(value);
        return e;
    }
    static ControlEvent Page(int page) {
        ControlEvent e;
        e.NewPage = static_cast<std::int16_t>(page);
        return e;
    }
};

TEST_F(DispatcherTest, FeedbackIsHeldBackFor200MsAfterAFaderMove) {
    const struct {
        std::uint32_t move_at, feedback_at;
        int page;
        bool nrpn;
    } cases[] = {
        {1000, 1150, 2, false},
        {1000, 1200, 2, false},
        {1000, 1201, 2, true},
        {1000, 1250, 2, true},
        {1000, 1150, 128, false},             // nothing sent, hold-off all the same
        {0xFFFFFF9Cu, 50, 2, false},          // 150 ms across the tick count's wrap
        {0xFFFFFF9Cu, 150, 2, true},          // 250 ms across the wrap
        {1000, 1000 + 0x80000000u, 2, true},  // long ago, half the tick range
    };
    for (const auto& c : cases) {
        ResetDispatcherState();
        g_ticks = c.move_at;
        HandleEvent(FaderMove(c.page, 1, 8192));
        driver_.ClearSent();
        g_ticks = c.feedback_at;
        HandleEvent(Feedback(0, 8000));
        // The coarse message goes at once; the NRPN only outside the hold-off.
        const auto log = ReadSurface(SentBytes(kSurface));
        EXPECT_EQ(log.coarse_faders, std::vector<int>{0}) << c.move_at << " " << c.feedback_at;
        EXPECT_EQ(log.nrpn_faders.size(), c.nrpn ? 1u : 0u) << c.move_at << " " << c.feedback_at;
    }

    // Without any fader move there is no hold-off; a move holds back only its own fader.
    ResetDispatcherState();
    driver_.ClearSent();
    HandleEvent(Feedback(3, 8000));
    g_ticks = 1000;
    HandleEvent(FaderMove(2, 1, 8192));
    HandleEvent(Feedback(1, 8000));
    EXPECT_EQ(ReadSurface(SentBytes(kSurface)).nrpn_faders, (std::vector<int>{3, 1}));
}

TEST_F(DispatcherTest, ConsoleLevelsHeldBackAreShownWhenTheHoldOffEnds) {
    // The hand leaves surface fader 2 at 8192 at tick 1000; the console reports levels 100 ms
    // later. No answer has been learned, so the hold-off ends after 200 ms.
    const struct {
        std::string what;
        std::vector<std::pair<int, int>> reports;  // fader, level, in order
        std::vector<int> faders, levels;           // the motors' NRPN once the hold-off ends
    } cases[] = {
        {"the hand's own level comes back", {{2, 8192}}, {}, {}},
        {"rounded by the console", {{2, 8192 + 60}}, {}, {}},
        {"the console moved it elsewhere", {{2, 12000}}, {2}, {12000}},
        {"only the latest of several", {{2, 12000}, {2, 3000}, {2, 5000}}, {2}, {5000}},
        {"back where the hand left it", {{2, 12000}, {2, 8192}}, {}, {}},
    };
    for (const auto& c : cases) {
        ResetDispatcherState();
        driver_.ClearSent();
        g_ticks = 1000;
        HandleEvent(FaderMove(1, 3, 8192));
        g_ticks = 1100;
        for (const auto& [fader, level] : c.reports)
            HandleEvent(Feedback(fader, level));
        g_ticks = 1200;
        ShowHeldLevels(1200);
        EXPECT_TRUE(ReadSurface(SentBytes(kSurface)).nrpn_faders.empty()) << c.what;
        g_ticks = 1201;
        ShowHeldLevels(1201);
        ShowHeldLevels(1300);  // shown once only
        const auto log = ReadSurface(SentBytes(kSurface));
        EXPECT_EQ(log.nrpn_faders, c.faders) << c.what;
        EXPECT_EQ(log.nrpn_levels, c.levels) << c.what;
    }

    // The hand moves that fader again: the console's level held back is older than the hand.
    ResetDispatcherState();
    driver_.ClearSent();
    g_ticks = 1000;
    HandleEvent(FaderMove(1, 3, 8192));
    g_ticks = 1100;
    HandleEvent(Feedback(2, 12000));
    g_ticks = 1150;
    HandleEvent(FaderMove(1, 3, 7000));
    ShowHeldLevels(1400);
    EXPECT_TRUE(ReadSurface(SentBytes(kSurface)).nrpn_faders.empty());

    // Another page comes: what was held back of its paged faders was another executor's; a
    // fixed fader's level still counts.
    ResetDispatcherState();
    driver_.ClearSent();
    Store(FixFlags[1], 1);
    g_ticks = 1000;
    HandleEvent(FaderMove(1, 2, 8192));  // fixed
    HandleEvent(FaderMove(1, 6, 8192));
    g_ticks = 1100;
    HandleEvent(Feedback(1, 4000));
    HandleEvent(Feedback(5, 4000));
    HandleEvent(Page(3));                           // first visit: nothing to the surface
    EXPECT_TRUE(SentBytes(kSurface).size() == 2u);  // the two coarse messages
    ShowHeldLevels(1201);
    EXPECT_EQ(ReadSurface(SentBytes(kSurface)).nrpn_faders, std::vector<int>{1});
}

TEST_F(DispatcherTest, TheDispatcherWakesForALevelHeldBackWhenTheHoldOffEnds) {
    StartDispatcher();
    PostEvent([](ControlEvent& e) { e = FaderMove(1, 3, 8192); });
    WaitHandled();
    g_ticks = 1100;
    PostEvent([](ControlEvent& e) { e = Feedback(2, 4000); });
    WaitHandled();
    EXPECT_TRUE(ReadSurface(SentBytes(kSurface)).nrpn_faders.empty());
    // Nothing else comes; the dispatcher's own wake shows the level.
    g_ticks = 1300;
    ASSERT_TRUE(driver_.WaitForSent(kSurface, 5, std::chrono::seconds(5)));
    EXPECT_EQ(ReadSurface(SentBytes(kSurface)).nrpn_levels, std::vector<int>{4000});
}

// The hand ramps surface fader 2 of page 1 for one second, a move every 10 ms; the console
// answers each SET through the console input as late as the case says for that move (never for
// -1). Time goes by in steps of 10 ms, and at each the dispatcher's wake at the hold-off's end is
// played.
TEST_F(DispatcherTest, ASlowConsoleNeverPullsTheFaderBackAfterTheHandStops) {
    auto constant = [](int delay) { return [delay](int) { return delay; }; };
    const struct {
        std::string what;
        std::function<int(int)> delay;  // of move 0..99
    } cases[] = {
        {"no answers", constant(-1)},
        {"answers at once", constant(0)},
        {"100 ms late", constant(100)},
        {"300 ms late", constant(300)},
        {"600 ms late", constant(600)},
        {"1000 ms late", constant(1000)},
        // The console slows at the end of the ramp: its last answers come after the hold-off
        // learned from the earlier ones.
        {"slowing from 50 to 400 ms over the last 200 ms",
         [](int i) { return std::min(400, 50 + std::max(0, i - 80) * 20); }},
        {"slowing from 50 to 400 ms at the last moves", [](int i) { return i < 95 ? 50 : 400; }},
    };
    for (const auto& c : cases) {
        ResetDispatcherState();
        ResetMidiInState();
        driver_.ClearSent();
        std::deque<std::pair<std::uint32_t, Bytes>> answers;
        const std::uint32_t start = 10000, last = start + 990;
        std::size_t motor_before_stop = 0;
        for (std::uint32_t t = start; t < last + 2000; t += 10) {
            g_ticks = t;
            if (t <= last) {
                const int i = static_cast<int>(t - start) / 10;
                SurfaceNrpn(0xB0, 2, 1000 + i * 140);
                HandleQueued();
                if (c.delay(i) >= 0) {
                    answers.emplace_back(t + c.delay(i), SentBytes(kConsole).back());
                }
            }
            while (!answers.empty() && answers.front().first == t) {
                ConsoleSysEx(answers.front().second);
                answers.pop_front();
                HandleQueued();
            }
            ShowHeldLevels(t);
            if (t == last) motor_before_stop = ReadSurface(SentBytes(kSurface)).nrpn_faders.size();
        }
        EXPECT_EQ(ReadSurface(SentBytes(kSurface)).nrpn_faders.size(), motor_before_stop)
            << "the motor was pulled after the hand stopped; answers " << c.what;

        // Two seconds after the hand stopped the console moves the executor itself: at once.
        driver_.ClearSent();
        g_ticks = last + 2000;
        ConsoleSysEx(ConsoleSet(1, 3, 3000));
        HandleQueued();
        EXPECT_EQ(ReadSurface(SentBytes(kSurface)).nrpn_levels, std::vector<int>{3000}) << c.what;
    }
}

// The hand rides fader 1 (executor 1.1) for 20 s, a move every 10 ms, each answered by the
// console 100 ms later; meanwhile a cue moves executors 1.2 to 1.10 every 100 ms. Their motors
// follow each move at once; fader 1's is never sent a level, during the ride or after it.
TEST_F(DispatcherTest, ARideOnOneFaderHoldsBackThatFaderOnly) {
    std::deque<std::pair<std::uint32_t, Bytes>> answers;
    const std::uint32_t start = 10000, last = start + 20000 - 10;
    int cue_moves = 0, cue_shown_at_once = 0;
    for (std::uint32_t t = start; t < last + 2000; t += 10) {
        g_ticks = t;
        if (t <= last) {
            const int i = static_cast<int>(t - start) / 10;
            SurfaceNrpn(0xB0, 0, 1000 + (i * 37) % 14384);
            HandleQueued();
            answers.emplace_back(t + 100, SentBytes(kConsole).back());
        }
        while (!answers.empty() && answers.front().first == t) {
            ConsoleSysEx(answers.front().second);
            answers.pop_front();
        }
        HandleQueued();
        if ((t - start) % 100 == 50) {
            const int level = 1000 + static_cast<int>(t - start) / 10 % 14000;
            for (int executor = 2; executor <= 10; ++executor) {
                driver_.ClearSent();
                ConsoleSysEx(ConsoleSet(1, executor, level + executor));
                HandleQueued();
                ++cue_moves;
                const auto log = ReadSurface(SentBytes(kSurface));
                if (log.nrpn_faders == std::vector<int>{executor - 1} &&
                    log.nrpn_levels == std::vector<int>{level + executor}) {
                    ++cue_shown_at_once;
                }
            }
        }
        ShowHeldLevels(t);
        for (const auto& m : SentBytes(kSurface)) {
            ASSERT_FALSE(m[0] == 0xB9 && m[1] == 98 && m[2] == 0)
                << "fader 1 was sent a level " << (t - start) << " ms into the ride";
        }
        driver_.ClearSent();
    }
    EXPECT_EQ(cue_shown_at_once, cue_moves);
    EXPECT_EQ(cue_moves, 220 * 9);  // through the ride and the 2 s after
}

// A console level is stamped when it arrived, not when the dispatcher got to it: levels queued
// behind a 2 s console exchange do not make the console look 2 s late.
TEST_F(DispatcherTest, LevelsQueuedBehindALongExchangeKeepTheirArrivalTime) {
    static std::atomic<bool> exchange_started{false}, exchange_done{false};
    exchange_started = exchange_done = false;
    SetConsoleCommandSender([](const std::string&, std::int32_t) -> std::uint8_t {
        exchange_started = true;
        while (!exchange_done.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 1;
    });
    // The console input's clock: ms since the port started, which was at tick 0.
    auto deliver = [this](int executor, int value, std::uint32_t stamp) {
        blocks_.push_back(std::make_unique<midi::SysExBlock>());
        const Bytes set = ConsoleSet(1, executor, value);
        std::copy(set.begin(), set.end(), blocks_.back()->data);
        midi::MidiHeader* header = &blocks_.back()->header;
        header->lpData = blocks_.back()->data;
        header->dwBufferLength = midi::kSysExBufferSize;
        header->dwBytesRecorded = static_cast<std::uint32_t>(set.size());
        driver_.DeliverNow(kConsole, midi::kMimLongData, reinterpret_cast<std::uintptr_t>(header),
                           stamp);
    };
    StartDispatcher();
    // Five faders moved at tick 1000, the first answered at once.
    for (int fader = 0; fader < 5; ++fader)
        PostEvent([fader](ControlEvent& e) { e = FaderMove(1, fader + 1, 4000 + fader); });
    WaitHandled();
    g_ticks = 1050;
    deliver(1, 4000, 1050);
    WaitHandled();
    // A page set-up holds the dispatcher for 2 s; the other answers come 50 ms after their
    // sends and wait behind it.
    PostEvent([](ControlEvent& e) { e.NewPage = 7; });
    while (!exchange_started.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread console([&] {
        for (int fader = 1; fader < 5; ++fader)
            deliver(fader + 1, 4000 + fader, 1050);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_ticks = 3050;
    exchange_done = true;
    console.join();
    WaitHandled();
    StopDispatcher();
    EXPECT_EQ(LearnedHoldOffMs(), kMinHoldOffMs);
}

TEST_F(DispatcherTest, FeedbackIsClampedCoarseIsNot) {
    const struct {
        int value, nrpn_level, coarse;
    } cases[] = {{0, 1000, 0},     {500, 1000, 3},      {16000, 15383, 125},
                 {8000, 8000, 62}, {16383, 15383, 127}, {32767, 15383, 127}};
    for (const auto& c : cases) {
        driver_.ClearSent();
        HandleEvent(Feedback(7, c.value));
        const auto log = ReadSurface(SentBytes(kSurface));
        EXPECT_EQ(log.nrpn_levels, std::vector<int>{c.nrpn_level}) << c.value;
        EXPECT_EQ(log.coarse_values, std::vector<int>{c.coarse}) << c.value;
    }
    // Faders the surface does not have get nothing, not even a masked controller number.
    driver_.ClearSent();
    HandleEvent(Feedback(-10, 8000));
    HandleEvent(Feedback(30, 8000));
    EXPECT_TRUE(SentBytes(kSurface).empty());
}

TEST_F(DispatcherTest, VisitedPageIsResentWithoutItsFixedFaders) {
    Store(PageVisited[2], 1);
    Store(FixFlags[2], 1);
    Store(FixFlags[20], 1);  // not consulted above 14
    for (int i = 0; i < 30; ++i)
        Store(FaderStore[30 + i], 100 * i + 5000);
    Store(FaderStore[30 + 0], 0);
    Store(FaderStore[30 + 29], 16383);
    g_ticks = 7000;
    HandleEvent(FaderMove(1, 1, 0));  // a hold-off does not apply to the resend
    driver_.ClearSent();

    HandleEvent(Page(2));
    EXPECT_EQ(Load(CurrentPage), 2);
    const auto sent = SentBytes(kSurface);
    EXPECT_EQ(sent.size(), 29u * 5);
    const auto log = ReadSurface(sent);
    std::vector<int> faders;
    for (int i = 0; i < 30; ++i) {
        if (i != 2) faders.push_back(i);
    }
    EXPECT_EQ(log.nrpn_faders, faders);
    EXPECT_EQ(log.coarse_faders, faders);
    EXPECT_EQ(log.nrpn_levels.front(), 1000);
    EXPECT_EQ(log.nrpn_levels.back(), 15383);
    EXPECT_EQ(Load(FaderStore[30]), 1000);  // clamped level written back
    EXPECT_EQ(Load(FaderStore[59]), 15383);
    // Each fader: the four NRPN messages, then its coarse message.
    EXPECT_EQ(sent[0], (Bytes{0xB9, 99, 0}));
    EXPECT_EQ(sent[4], (Bytes{0xBF, 0, 1000 >> 7}));
    EXPECT_TRUE(Commands().empty());

    // The last page resends like any other; the page already current too.
    Store(PageVisited[999], 1);
    Store(FaderStore[998 * 30 + 29], 9000);
    driver_.ClearSent();
    HandleEvent(Page(999));
    HandleEvent(Page(999));
    EXPECT_EQ(SentBytes(kSurface).size(), 2u * 29 * 5);
    EXPECT_EQ(ReadSurface(SentBytes(kSurface)).nrpn_levels[28], 9000);
}

TEST_F(DispatcherTest, NewPageIsInitialisedOnTheConsole) {
    SetConsoleCommandSender(RecordCommand);
    HandleEvent(Page(3));
    HandleEvent(Page(4));
    const auto commands = Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].first, ExpectedPageText());
    EXPECT_EQ(commands[0].second, 5000);
    EXPECT_EQ(commands[1].first, ExpectedPageText());
    EXPECT_TRUE(SentBytes(kSurface).empty());
    EXPECT_EQ(Load(PageVisited[3]), 1);
    EXPECT_EQ(Load(CurrentPage), 4);

    // A failed initialisation, or none possible, still marks the page; no retry.
    g_command_result = 0;
    HandleEvent(Page(5));
    SetConsoleCommandSender(nullptr);
    HandleEvent(Page(6));
    EXPECT_EQ(Load(PageVisited[5]), 1);
    EXPECT_EQ(Load(PageVisited[6]), 1);
    HandleEvent(Page(5));
    EXPECT_EQ(Commands().size(), 3u);
    EXPECT_EQ(SentBytes(kSurface).size(), 30u * 5);  // the second visit is a resend

    // Numbers that are no page change nothing.
    HandleEvent(Page(1000));
    HandleEvent(Page(-3));
    EXPECT_EQ(Load(CurrentPage), 5);
}

TEST_F(DispatcherTest, AReturnedSurfaceGetsAllThirtyFadersFixedOnesFromPageOne) {
    Store(CurrentPage, 3);
    Store(FixFlags[2], 1);
    for (int i = 0; i < 30; ++i) {
        Store(FaderStore[i], 2000 + i);       // page 1
        Store(FaderStore[60 + i], 9000 + i);  // page 3
    }
    Store(FaderStore[60 + 5], 0);  // clamped, and stored back clamped
    g_ticks = 7000;
    HandleEvent(FaderMove(1, 1, 0));  // no hold-off applies to a restore
    driver_.ClearSent();
    ControlEvent back;
    back.SurfaceBack = 1;
    HandleEvent(back);

    const auto log = ReadSurface(SentBytes(kSurface));
    ASSERT_EQ(log.nrpn_faders.size(), 30u);
    ASSERT_EQ(log.coarse_faders.size(), 30u);
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(log.nrpn_faders[i], i);
        const int want = i == 2 ? 2002 : i == 5 ? 1000 : 9000 + i;
        EXPECT_EQ(log.nrpn_levels[i], want) << "fader " << i;
    }
    EXPECT_EQ(Load(FaderStore[65]), 1000);
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(Load(CurrentPage), 3);
}

TEST_F(DispatcherTest, LinkBackForgetsPagesAndSetsUpTheCurrentOne) {
    SetConsoleCommandSender(RecordCommand);
    Store(CurrentPage, 4);
    Store(PageVisited[4], 1);
    Store(PageVisited[7], 1);
    ControlEvent back;
    back.LinkBack = 1;
    HandleEvent(back);
    // The current page is set up on the console, not resent from the store.
    ASSERT_EQ(Commands().size(), 1u);
    EXPECT_EQ(Commands()[0].first, ExpectedPageText());
    EXPECT_TRUE(SentBytes(kSurface).empty());
    EXPECT_EQ(Load(PageVisited[4]), 1);
    EXPECT_EQ(Load(PageVisited[7]), 0);  // seen before the loss: set up again when shown
    HandleEvent(Page(7));
    EXPECT_EQ(Commands().size(), 2u);
}

TEST_F(DispatcherTest, RecordsAreHandledInFieldOrder) {
    ControlEvent e = FaderMove(1, 1, 16383);
    e.ForwardMessage = testing::Pack(0x90, 1, 2);
    e.FeedbackRequested = e.CoarseRequested = 1;
    e.FeedbackFader = e.CoarseFader = 0;
    e.FeedbackValue = e.CoarseValue = 8192;
    HandleEvent(e);
    // Forward before MSC on the console; the MSC's hold-off already stops the NRPN.
    const auto console = SentBytes(kConsole);
    ASSERT_EQ(console.size(), 2u);
    EXPECT_EQ(console[0], (Bytes{0x90, 1, 2}));
    EXPECT_EQ(console[1].size(), 11u);
    EXPECT_EQ(SentBytes(kSurface), (std::vector<Bytes>{{0xBF, 0, 64}}));
}

// The two roads through the driver with the dispatcher thread running.
TEST_F(DispatcherTest, FaderMoveReachesTheConsoleAndItsAnswerTheSurface) {
    Store(CurrentPage, 2);
    StartDispatcher();
    const std::uint8_t nrpn[][2] = {{99, 0}, {98, 3}, {6, 64}, {38, 0}};  // fader 3, raw 8192
    for (const auto& m : nrpn)
        driver_.InjectShortBytes(kSurface, 0xB2, m[0], m[1]);
    ASSERT_TRUE(driver_.WaitForSent(kConsole, 1, std::chrono::seconds(5)));
    WaitHandled();
    EXPECT_EQ(
        SentBytes(kConsole),
        (std::vector<Bytes>{{0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x03, 0x02, 0x00, 0x40, 0xF7}}));
    EXPECT_EQ(Load(FaderStore[33]), 8192);

    // The console answers 150 ms later: coarse message only. The level is stored anyway.
    g_ticks = 1150;
    driver_.InjectSysEx(kConsole, ConsoleSet(2, 4, 9000));
    WaitHandled();
    EXPECT_EQ(SentBytes(kSurface), (std::vector<Bytes>{{0xBF, 3, 9000 >> 7}}));
    EXPECT_EQ(Load(FaderStore[33]), 9000);

    // 250 ms after the move: the level held back first (it is not where the hand left the
    // fader), then the new one with its coarse message.
    driver_.ClearSent();
    g_ticks = 1250;
    driver_.InjectSysEx(kConsole, ConsoleSet(2, 4, 9001));
    WaitHandled();
    EXPECT_EQ(SentBytes(kSurface), (std::vector<Bytes>{{0xB9, 99, 0},
                                                       {0xB9, 98, 3},
                                                       {0xB9, 6, 9000 >> 7},
                                                       {0xB9, 38, 9000 & 0x7F},
                                                       {0xB9, 99, 0},
                                                       {0xB9, 98, 3},
                                                       {0xB9, 6, 9001 >> 7},
                                                       {0xB9, 38, 9001 & 0x7F},
                                                       {0xBF, 3, 9001 >> 7}}));
    EXPECT_TRUE(SentBytes(kConsole).empty());
}

// Every road of a page, through the ports, on pages the console can address and one past them:
// set-up, the console's answers on the motors, the hand's moves as the console reads them, the
// store, the resend of a page seen and the restore of a surface plugged in again. Fixed executor
// 1.4 stays on fader 3 throughout.
TEST_F(DispatcherTest, EveryPageIsAddressedAsTheConsoleReadsIt) {
    auto set_bytes = [](int first, int second, int value) {
        return Bytes{0xF0,
                     0x7F,
                     0x7F,
                     0x02,
                     0x01,
                     0x06,
                     static_cast<std::uint8_t>(first),
                     static_cast<std::uint8_t>(second),
                     static_cast<std::uint8_t>(value & 0x7F),
                     static_cast<std::uint8_t>(value >> 7),
                     0xF7};
    };
    for (const int page : {1, 2, 5, 6, 127, 128}) {
        SCOPED_TRACE("page " + std::to_string(page));
        ResetSharedState();
        ResetDispatcherState();
        ResetMidiInState();
        SetConsoleCommandSender(RecordCommand);
        {
            std::lock_guard<std::mutex> hold(g_commands_mutex);
            g_commands.clear();
        }
        Store(FixFlags[3], 1);
        Store(FaderStore[3], 4000);
        g_ticks = 10000;
        driver_.ClearSent();
        HandleEvent(Page(page));
        ASSERT_EQ(Commands().size(), 1u);

        // The console answers the set-up; past page 127 it has no bytes to say it with.
        const bool addressed = page <= 127;
        if (addressed) {
            ConsoleSysEx(ConsoleSet(page, 1, 2000));
            ConsoleSysEx(ConsoleSet(page, 30, 3000));
        }
        ConsoleSysEx(ConsoleSet(1, 4, 4100));
        // A level of the same executor number on the page before is another executor's.
        if (page > 1) ConsoleSysEx(ConsoleSet(page - 1, 1, 9999));
        HandleQueued();
        auto log = ReadSurface(SentBytes(kSurface));
        EXPECT_EQ(log.nrpn_faders, addressed ? (std::vector<int>{0, 29, 3}) : std::vector<int>{3});
        const long first = static_cast<long>(page - 1) * 30;
        EXPECT_EQ(Load(FaderStore[first]), addressed ? 2000 : 0);

        // The hand moves faders 1 and 30 and the fixed one.
        driver_.ClearSent();
        g_ticks = 20000;
        SurfaceNrpn(0xB0, 0, 1000);
        SurfaceNrpn(0xB0, 29, 15383);
        SurfaceNrpn(0xB0, 3, 8192);
        HandleQueued();
        std::vector<Bytes> console;
        if (addressed) {
            console.push_back(set_bytes(0, page, 0));
            console.push_back(set_bytes(29, page, 16383));
        }
        console.push_back(set_bytes(3, 1, ScaleFaderLevel(8192, 1000, 15383, 14383)));
        EXPECT_EQ(SentBytes(kConsole), console);
        EXPECT_EQ(Load(FaderStore[first]), 0);
        EXPECT_EQ(Load(FaderStore[first + 29]), 16383);

        // Away and back: the page seen is resent from the store; a re-plugged surface gets it.
        g_ticks = 30000;
        HandleEvent(Page(page == 1 ? 2 : 1));
        driver_.ClearSent();
        HandleEvent(Page(page));
        ControlEvent back;
        back.SurfaceBack = 1;
        HandleEvent(back);
        log = ReadSurface(SentBytes(kSurface));
        ASSERT_EQ(log.nrpn_faders.size(), 29u + 30u);
        EXPECT_EQ(log.nrpn_levels[0], 1000);
        EXPECT_EQ(log.nrpn_levels[28], 15383);
        EXPECT_EQ(log.nrpn_faders[29 + 3], 3);
        // The fixed executor, from page 1, where the hand's move of it is stored on every page.
        EXPECT_EQ(log.nrpn_levels[29 + 3], 8192);
        EXPECT_EQ(log.nrpn_levels[29 + 29], 15383);
    }
}

// Fader 0 fixed works executor 1.1 on every page: the console's level of 1.1 reaches it while
// page 2 is shown and 2.1's reaches no fader; the hand's move of it goes to 1.1 and is kept
// there only; a control past the 30 faders is none; the page resend leaves fader 0 alone and a
// re-plugged surface gets 1.1's level back on it.
TEST_F(DispatcherTest, AFixedFaderShowsItsOwnExecutorOnly) {
    Store(FixFlags[0], 1);
    Store(PageVisited[1], 1);
    Store(PageVisited[2], 1);
    Store(FaderStore[0], 3000);   // 1.1
    Store(FaderStore[30], 5000);  // 2.1
    Store(FaderStore[31], 6000);  // 2.2
    g_ticks = 10000;
    HandleEvent(Page(2));
    auto log = ReadSurface(SentBytes(kSurface));
    ASSERT_EQ(log.nrpn_faders.size(), 29u);
    EXPECT_EQ(log.nrpn_faders.front(), 1);
    EXPECT_EQ(log.nrpn_levels.front(), 6000);

    driver_.ClearSent();
    ConsoleSysEx(ConsoleSet(2, 1, 9000));  // a cue on 2.1
    ConsoleSysEx(ConsoleSet(2, 2, 9100));
    ConsoleSysEx(ConsoleSet(1, 1, 4000));
    ConsoleSysEx(ConsoleSet(1, 2, 4100));  // 1.2 is paged: not on page 2's surface
    HandleQueued();
    log = ReadSurface(SentBytes(kSurface));
    EXPECT_EQ(log.nrpn_faders, (std::vector<int>{1, 0}));
    EXPECT_EQ(log.nrpn_levels, (std::vector<int>{9100, 4000}));
    EXPECT_EQ(log.coarse_faders, (std::vector<int>{1, 0}));
    EXPECT_EQ(Load(FaderStore[30]), 9000);  // kept for when fader 0 shows it again

    // The hand takes fader 0 (1.1) and moves a control past the 30 faders.
    driver_.ClearSent();
    g_ticks = 20000;
    SurfaceNrpn(0xB0, 0, 15383);
    SurfaceNrpn(0xB0, 30, 8192);
    HandleQueued();
    const auto console = SentBytes(kConsole);
    ASSERT_EQ(console.size(), 1u);
    EXPECT_EQ(console[0], (Bytes{0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0, 1, 0x7F, 0x7F, 0xF7}));
    EXPECT_EQ(Load(FaderStore[0]), 16383);
    EXPECT_EQ(Load(FaderStore[30]), 9000);
    EXPECT_EQ(Load(FaderStore[60]), 0);

    // Away and back, then the surface re-plugged: page 2's levels where they belong.
    g_ticks = 30000;
    HandleEvent(Page(1));
    driver_.ClearSent();
    HandleEvent(Page(2));
    ControlEvent back;
    back.SurfaceBack = 1;
    HandleEvent(back);
    log = ReadSurface(SentBytes(kSurface));
    ASSERT_EQ(log.nrpn_faders.size(), 29u + 30u);
    EXPECT_EQ(log.nrpn_faders[0], 1);
    EXPECT_EQ(log.nrpn_levels[0], 9100);
    EXPECT_EQ(log.nrpn_faders[29], 0);
    EXPECT_EQ(log.nrpn_levels[29], 15383);  // 1.1, the hand's level clamped
    EXPECT_EQ(log.nrpn_levels[30], 9100);
}

TEST_F(DispatcherTest, PageChangesFromTheListenerRoad) {
    SetConsoleCommandSender(RecordCommand);
    Store(PageVisited[2], 1);
    Store(FixFlags[2], 1);
    StartDispatcher();
    PostEvent([](ControlEvent& e) { e.NewPage = 2; });
    PostEvent([](ControlEvent& e) { e.NewPage = 3; });
    WaitHandled();
    const auto log = ReadSurface(SentBytes(kSurface));
    EXPECT_EQ(log.nrpn_faders.size(), 29u);
    EXPECT_EQ(std::set<int>(log.coarse_faders.begin(), log.coarse_faders.end()).count(2), 0u);
    ASSERT_EQ(Commands().size(), 1u);
    EXPECT_EQ(Commands()[0].first, ExpectedPageText());
    EXPECT_EQ(Load(CurrentPage), 3);
}

// Page requests from the console, queued together before the dispatcher handles the first:
// each page + or - counts from the page every earlier request led to, and a console level is
// aimed at the fader that shows its executor when it is handled. One trace line per change.
TEST_F(DispatcherTest, QueuedPageRequestsChainAndConsoleLevelsAreAimedWhenHandled) {
    auto step = [](int s) {
        ControlEvent e;
        e.PageStep = static_cast<std::int8_t>(s);
        return e;
    };
    auto level = [](int executor, int value) {
        ControlEvent e;
        e.FeedbackRequested = e.CoarseRequested = e.FeedbackByExecutor = 1;
        e.FeedbackExecutor = static_cast<std::int16_t>(executor);
        e.FeedbackValue = e.CoarseValue = static_cast<std::int16_t>(value);
        return e;
    };
    auto link_back = [](int page) {
        ControlEvent e;
        e.LinkBack = 1;
        e.NewPage = static_cast<std::int16_t>(page);
        return e;
    };
    struct Motor {
        int fader, level;
        bool operator==(const Motor&) const = default;
    };
    const struct {
        const char* name;
        int start;
        std::vector<ControlEvent> queued;
        int page;                   // CurrentPage afterwards
        std::vector<Motor> motors;  // NRPN levels the surface got
        std::size_t set_ups;        // pages set up on the console
        std::vector<std::string> trace;
    } cases[] = {
        {"three presses move three pages",
         10,
         {step(1), step(1), step(1)},
         13,
         {},
         3,
         {"page 10 -> 11: page + of the console, counted from page 10",
          "page 11 -> 12: page + of the console, counted from page 11",
          "page 12 -> 13: page + of the console, counted from page 12"}},
        {"presses stop at the last and the first page",
         998,
         {step(1), step(1), Page(2), step(-1), step(-1)},
         1,
         {},
         3,
         {"page 998 -> 999: page + of the console, counted from page 998",
          "page 999 -> 2: a page line of the console",
          "page 2 -> 1: page - of the console, counted from page 2"}},
        {"a level handled on its own page", 2, {level(33, 9000)}, 2, {{3, 9000}}, 0, {}},
        {"a level queued behind a page change goes to the new page's fader",
         1,
         {step(1), level(3, 5000), level(33, 6000)},
         2,
         {{3, 6000}},
         1,
         {"page 1 -> 2: page + of the console, counted from page 1"}},
        {"a fixed executor stays on its fader; fixed above 14 is not honoured",
         3,
         {level(5, 7000), level(20, 7000)},
         3,
         {{5, 7000}},
         0,
         {}},
        {"the page named when the link came back is set up afresh",
         2,
         {link_back(7)},
         7,
         {},
         1,
         {"page 2 -> 7: named by the console when its link came back"}},
        {"a link back without a named page sets up the page shown",
         4,
         {[] {
             ControlEvent e;
             e.LinkBack = 1;
             return e;
         }()},
         4,
         {},
         1,
         {"page 4 set up again: the console link came back"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> hold(g_commands_mutex);
            g_commands.clear();
        }
        ClearPageVisited();
        Store(PageVisited[7], 1);  // seen before a link loss: set up again, not resent
        Store(FixFlags[5], 1);
        Store(FixFlags[20], 1);
        Store(CurrentPage, c.start);
        driver_.ClearSent();
        std::vector<std::string> trace;
        SetTraceSink([&](const std::string& line) { trace.push_back(line); });
        SetConsoleCommandSender(RecordCommand);
        StartDispatcher();
        {
            // Held while posting, so the dispatcher finds them all queued.
            std::lock_guard<std::recursive_mutex> hold(QueueLock);
            for (const ControlEvent& record : c.queued)
                PostEvent([&record](ControlEvent& e) { e = record; });
        }
        WaitHandled();
        StopDispatcher();
        SetTraceSink(nullptr);
        EXPECT_EQ(Load(CurrentPage), c.page);
        const auto log = ReadSurface(SentBytes(kSurface));
        std::vector<Motor> motors;
        for (std::size_t i = 0; i < log.nrpn_faders.size(); ++i)
            motors.push_back({log.nrpn_faders[i], log.nrpn_levels[i]});
        EXPECT_TRUE(motors == c.motors) << motors.size() << " motor levels";
        EXPECT_EQ(log.coarse_faders.size(), c.motors.size());
        EXPECT_EQ(Commands().size(), c.set_ups);
        EXPECT_EQ(trace, c.trace);
    }
}

// A batch drained at once, as the dispatcher takes whatever waits when it wakes.
class LatestWinsTest : public DispatcherTest {
  protected:
    void DrainBatch(const std::vector<ControlEvent>& batch) {
        {
            // Held while posting, so the running dispatcher takes the batch in one drain.
            std::lock_guard<std::recursive_mutex> hold(QueueLock);
            for (const auto& record : batch)
                PostEvent([&record](ControlEvent& e) { e = record; });
        }
        WaitHandled();
        driver_.WaitIdle();
    }
    std::vector<int> ConsoleControls() {
        std::vector<int> controls;
        for (const auto& m : SentBytes(kConsole))
            controls.push_back(m.size() == 11 ? m[6] : -m[0]);
        return controls;
    }
    static ControlEvent Note() {
        ControlEvent e;
        e.ForwardMessage = 0x7F3C90;
        return e;
    }
};

TEST_F(LatestWinsTest, ASlowConsoleCableCarriesOnlyTheNewestLevelOfEachExecutor) {
    driver_.long_message_busy = std::chrono::microseconds(3500);
    StartDispatcher();
    // Two slow sends show the cable is behind.
    DrainBatch({FaderMove(1, 20, 1), FaderMove(1, 21, 1)});
    driver_.ClearSent();

    DrainBatch({FaderMove(1, 1, 100), FaderMove(1, 1, 200), Note(), FaderMove(1, 2, 50),
                FaderMove(1, 1, 300), Page(2), FaderMove(1, 1, 400)});
    // Executor 1: only its newest level, in the turn it began to wait, so before the note that
    // followed its first move; a page change replaces nothing of a SET that names its page.
    EXPECT_EQ(ConsoleControls(), (std::vector<int>{0, -0x90, 1}));
    const auto sent = SentBytes(kConsole);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0][8] | sent[0][9] << 7, 400);
    EXPECT_EQ(sent[2][8] | sent[2][9] << 7, 50);
}

TEST_F(LatestWinsTest, AFastCableCarriesEveryMove) {
    for (auto busy : {std::chrono::microseconds(0), std::chrono::microseconds(300)}) {
        ResetDispatcherState();
        driver_.ClearSent();
        driver_.long_message_busy = busy;
        StartDispatcher();
        DrainBatch({FaderMove(1, 1, 1), FaderMove(1, 1, 2), FaderMove(1, 1, 3), FaderMove(1, 1, 4),
                    FaderMove(1, 1, 5)});
        EXPECT_EQ(ConsoleControls(), (std::vector<int>{0, 0, 0, 0, 0})) << busy.count();
        StopDispatcher();
    }
}

TEST_F(LatestWinsTest, ASkippedMoveStillHoldsTheMotorsBack) {
    driver_.long_message_busy = std::chrono::microseconds(3500);
    StartDispatcher();
    DrainBatch({FaderMove(1, 20, 1), FaderMove(1, 21, 1)});
    g_ticks = 5000;  // past that hold-off
    driver_.ClearSent();
    // The first move is skipped, yet the motor level after it waits out its hold-off.
    DrainBatch({FaderMove(1, 1, 100), Feedback(0, 8000), FaderMove(1, 1, 300)});
    EXPECT_EQ(ConsoleControls(), (std::vector<int>{0}));
    EXPECT_EQ(SentBytes(kSurface), (std::vector<Bytes>{{0xBF, 0, 8000 >> 7}}));
}

TEST_F(LatestWinsTest, ASlowSurfaceCableCarriesOnlyTheNewestMotorLevel) {
    // Each short message to the surface takes 1 ms, an NRPN quadruple 4 ms.
    const midi::MidiHandle surface = midi::SurfaceOut.load();
    driver_.on_call = [surface](const std::string& op, midi::MidiHandle port, int) {
        if (op == "OutShortMsg" && port == surface) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return midi::kNoError;
    };
    StartDispatcher();
    DrainBatch({Feedback(20, 1), Feedback(21, 1)});
    driver_.ClearSent();
    DrainBatch({Feedback(3, 1000), Feedback(4, 2000), Feedback(3, 3000)});
    const auto log = ReadSurface(SentBytes(kSurface));
    // Fader 3 began to wait first and goes first, with its newest level.
    EXPECT_EQ(log.nrpn_faders, (std::vector<int>{3, 4}));
    EXPECT_EQ(log.nrpn_levels, (std::vector<int>{3000, 2000}));
    // Every coarse message still goes.
    EXPECT_EQ(log.coarse_faders, (std::vector<int>{3, 4, 3}));
    driver_.on_call = nullptr;
}

// A hand on the surface while the dispatcher sends: eight faders moved together every 2 ms for
// 0.4 s, injected as the surface's input arrives and translated on the driver's delivery thread,
// over a line that takes 3.5 ms per SET: either the winmm shape (the send returns, the wait for
// the done flag takes the line's time) or a driver whose send itself blocks for it. The console
// must end on every last position, and once the hand stops the line carries no more than about
// one level per executor: the moves that waited while it was busy were not worth its time.
TEST_F(LatestWinsTest, ALiveHandOverASlowLineLeavesOnlyTheNewestLevelsToSendPinnedOrSpread) {
    using Clock = std::chrono::steady_clock;
    constexpr int kFaders = 8, kTicks = 200;
    const midi::MidiHandle console = midi::ConsoleMidiOut.load();
    for (const bool blocking_send : {false, true}) {
        for (const bool one_core : {true, false}) {
            SCOPED_TRACE(std::string(blocking_send ? "a send that blocks" : "a done flag awaited") +
                         (one_core ? ", one core" : ", every core"));
            StopDispatcher();
            ResetEventQueue();
            ResetMidiInState();
            ResetDispatcherState();
            driver_.ClearSent();
            driver_.long_message_busy = std::chrono::microseconds(blocking_send ? 0 : 3500);
            driver_.on_call = [blocking_send, console](const std::string& op, midi::MidiHandle port,
                                                       int) {
                if (blocking_send && op == "OutLongMsg" && port == console) {
                    std::this_thread::sleep_for(std::chrono::microseconds(3500));
                }
                return midi::kNoError;
            };
            Placement placement(one_core);
            StartDispatcher();
            std::array<int, kFaders> last{};
            const auto start = Clock::now();
            for (int tick = 0; tick < kTicks; ++tick) {
                std::this_thread::sleep_until(start + tick * std::chrono::milliseconds(2));
                for (int f = 0; f < kFaders; ++f) {
                    const int raw = 1000 + (tick * 71 + f * 997) % 14384;
                    driver_.InjectShortBytes(kSurface, 0xB0, 99, 0);
                    driver_.InjectShortBytes(kSurface, 0xB0, 98, static_cast<std::uint8_t>(f));
                    driver_.InjectShortBytes(kSurface, 0xB0, 6,
                                             static_cast<std::uint8_t>(raw >> 7));
                    driver_.InjectShortBytes(kSurface, 0xB0, 38,
                                             static_cast<std::uint8_t>(raw & 0x7F));
                    last[f] = ScaleFaderLevel(raw, 1000, 15383, 14383);
                }
            }
            const auto hand_stopped = Clock::now();
            WaitHandled();
            StopDispatcher();
            driver_.on_call = nullptr;

            std::array<int, kFaders> value;
            value.fill(-1);
            int after_the_hand = 0;
            const auto sent = driver_.SentTo(kConsole);
            for (const auto& m : sent) {
                ASSERT_EQ(m.bytes.size(), 11u);
                if (m.bytes[6] < kFaders) value[m.bytes[6]] = m.bytes[8] | m.bytes[9] << 7;
                if (m.at >= hand_stopped) ++after_the_hand;
            }
            EXPECT_EQ(value, last);
            // Every move queued would keep the line busy for seconds after the hand.
            EXPECT_LE(after_the_hand, 3 * kFaders) << sent.size() << " SETs in all";
            EXPECT_LT(sent.size(), std::size_t{kFaders * kTicks / 2});
        }
    }
}

// The line's time is spent outside QueueLock: while a send is stuck in the driver, the hand's
// moves are posted at once, and only SendLock (the device watch's) is taken.
TEST_F(LatestWinsTest, ASendBlockedInTheDriverBlocksNeitherProducersNorQueueLock) {
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    std::atomic<bool> in_send{false};
    const midi::MidiHandle console = midi::ConsoleMidiOut.load();
    driver_.on_call = [&](const std::string& op, midi::MidiHandle port, int) {
        if (op == "OutLongMsg" && port == console && !in_send.exchange(true)) {
            std::lock_guard<std::mutex> wait(gate);
        }
        return midi::kNoError;
    };
    StartDispatcher();
    PostEvent([](ControlEvent& e) { e = FaderMove(1, 1, 100); });
    while (!in_send.load())
        std::this_thread::yield();
    auto posting = std::async(std::launch::async, [this] {
        for (int level = 101; level <= 110; ++level)
            SurfaceNrpn(0xB0, 0, level + 1000);
        std::unique_lock<std::recursive_mutex> queue(QueueLock, std::try_to_lock);
        std::unique_lock<std::recursive_mutex> sends(SendLock, std::try_to_lock);
        return std::make_pair(queue.owns_lock(), sends.owns_lock());
    });
    ASSERT_EQ(posting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(posting.get(), std::make_pair(true, false));
    closed.unlock();
    WaitHandled();
    driver_.on_call = nullptr;
    // The stuck one, then whatever the line had time for: the newest last.
    const auto sent = SentBytes(kConsole);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.back()[8] | sent.back()[9] << 7, ScaleFaderLevel(1110, 1000, 15383, 14383));
}

}  // namespace
}  // namespace surfmix
