// What the system tests on both platforms do with the simulated show: wait for a condition, read
// the console's command lines, move a fader and take the console's SET, change the page on the
// console and wait until the bridge has followed, bring the console's command line back and
// check what the bridge sends then, and wait for the motor faders to stand where the show is.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/sim/console_model.h"
#include "tools/sim/midi_sim.h"

namespace surfmix::sim {

template <typename Predicate>
bool Eventually(Predicate p, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!p()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The bridge's scaling of a surface position to the console's range.
inline int Scaled(int raw) {
    if (raw < 1000) return 0;
    if (raw > 15383) return 16383;
    return (raw - 1000) * 16383 / 14383;
}

inline std::size_t LinesContaining(ConsoleModel& console, const std::string& text) {
    auto lines = console.Telnet().Lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return l.find(text) != std::string::npos;
    }));
}

// The command lines after the newest login among `lines`.
inline std::vector<std::string> LinesAfterLogin(const std::vector<std::string>& lines) {
    auto login = std::find_if(lines.rbegin(), lines.rend(),
                              [](const std::string& l) { return l.rfind("Login ", 0) == 0; });
    if (login == lines.rend()) return {};
    return std::vector<std::string>(login.base(), lines.end());
}
// The command lines the console received after the newest login.
inline std::vector<std::string> LinesAfterLogin(ConsoleModel& console) {
    return LinesAfterLogin(console.Telnet().Lines());
}

// Moves a fader and returns the SET the console received (a failure, and executor {0, 0}, when
// none came). JACK drops the MIDI of a cycle it overran or ran a client out of turn in, between
// any two clients: a move lost while one of the simulator's clients saw such a cycle is the
// transport's and is made again (at most three times); one lost without is the bridge's.
inline ConsoleMidiSim::Received MoveAndReceive(SurfaceSim& surface, ConsoleModel& console,
                                               int fader, int raw) {
    for (int attempt = 1;; ++attempt) {
        const std::size_t before = console.Midi().Sets().size();
        const unsigned xruns = TransportLostCycles();
        surface.MoveFader(fader, raw);
        if (console.Midi().WaitForSets(before + 1, 3000)) return console.Midi().Sets()[before];
        const unsigned overruns = TransportLostCycles() - xruns;
        if (overruns == 0 || attempt >= 3) {
            ADD_FAILURE() << "fader " << fader << " moved to " << raw << ": no SET arrived ("
                          << overruns << " JACK cycles lost meanwhile)";
            return ConsoleMidiSim::Received{};
        }
        std::printf(
            "[ figures ] a fader move lost while JACK lost %u cycles; "
            "made again\n",
            overruns);
    }
}

// A page change on the console; waits until the bridge has acted on it and the faders have
// followed (on a first visit, once the console's answers to "Exec n At + 0" have come back).
// Call it outside the hold-off of a fader move, so the faders are moved.
// Faders lost in a lost JACK cycle are shown again by the same page line (the page is one seen
// by then, resent from what the bridge stored), at most twice.
inline void ConsolePageUp(ConsoleModel& console, SurfaceSim& surface, bool first_visit) {
    const std::size_t lines = LinesContaining(console, "Exec 30 At + 0");
    int nrpn = surface.TotalNrpn();
    unsigned lost = TransportLostCycles();
    console.PageUp();
    if (first_visit) {
        ASSERT_TRUE(Eventually([&] { return LinesContaining(console, "Exec 30 At + 0") > lines; }));
    }
    for (int attempt = 1;; ++attempt) {
        if (Eventually([&] { return surface.TotalNrpn() >= nrpn + 29; })) return;
        const unsigned cycles = TransportLostCycles() - lost;
        ASSERT_TRUE(cycles > 0 && attempt < 3)
            << "page " << console.Page() << ": the faders did not follow (" << cycles
            << " JACK cycles lost meanwhile)";
        std::printf("[ figures ] page %d's faders: lost while JACK lost %u cycles; shown again\n",
                    console.Page(), cycles);
        nrpn = surface.TotalNrpn();
        lost = TransportLostCycles();
        console.GoToPage(console.Page());
    }
}

// One road's counts as the program's trace said them at its exit (the last time at or after
// offset `from` of `trace`): "messages, <road>: received N, sent N, superseded N, dropped N ...".
struct RoadCounts {
    bool said = false;
    unsigned long long received = 0, sent = 0, superseded = 0, dropped = 0;
    std::string line;
};
inline constexpr const char* kCountedRoads[] = {"surface moves", "console levels", "motor levels"};
inline RoadCounts ParseRoadCounts(const std::string& trace, const std::string& road,
                                  std::size_t from = 0) {
    RoadCounts c;
    const std::string head = "messages, " + road + ": ";
    const std::size_t at = trace.rfind(head);
    if (at == std::string::npos || at < from) return c;
    const std::size_t end = trace.find_first_of("\r\n", at);
    c.line = trace.substr(at, end == std::string::npos ? std::string::npos : end - at);
    c.said = std::sscanf(c.line.c_str() + head.size(),
                         "received %llu, sent %llu, superseded %llu, dropped %llu", &c.received,
                         &c.sent, &c.superseded, &c.dropped) == 4;
    return c;
}
// What the program received on each road was sent, superseded by a newer level or dropped for a
// reason it names: a message lost where no count explains it is the bridge's fault. Prints the
// counts; `context` goes with a failure.
inline void ExpectEveryMessageAccountedFor(const std::string& trace, const std::string& context) {
    for (const char* road : kCountedRoads) {
        const RoadCounts c = ParseRoadCounts(trace, road);
        ASSERT_TRUE(c.said) << "the program did not say its counts of " << road << "\n" << context;
        EXPECT_EQ(c.received, c.sent + c.superseded + c.dropped)
            << "messages lost with no count to explain them: " << c.line;
        std::printf("[ counts  ] %s\n", c.line.c_str());
    }
}

inline long long MsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t)
        .count();
}

// The fixed-executor line with executors `on` of 1..15 fixed.
inline std::string FixedLine(const std::set<int>& on) {
    std::string line;
    for (int n = 1; n <= 15; ++n)
        line += std::string(on.count(n) ? "Fix On" : "Fix Off") + " Executor 1.1." +
                std::to_string(n) + " ; ";
    return line;
}

// The console's command line listens again on `port` after being away: waits for the bridge's
// reconnect and its set-up, prints the figures and returns the milliseconds from listening to
// the set-up sent (-1, and a failure, when it did not come).
inline long long ConsoleBackAndSetUp(ConsoleModel& console, std::uint16_t port) {
    const std::size_t setups = LinesContaining(console, "SetUserVar ENC_RES At 1");
    const int connections = console.Telnet().Connections();
    const auto listening = std::chrono::steady_clock::now();
    if (!console.Telnet().Start(port)) {
        ADD_FAILURE() << "the console could not listen on " << port;
        return -1;
    }
    if (!Eventually([&] { return console.Telnet().Connections() > connections; },
                    std::chrono::milliseconds(15000))) {
        ADD_FAILURE() << "no new connection after the console came back";
        return -1;
    }
    const auto connected = std::chrono::steady_clock::now();
    if (!Eventually([&] { return LinesContaining(console, "SetUserVar ENC_RES At 1") > setups; })) {
        ADD_FAILURE() << "no set-up after the console came back";
        return -1;
    }
    const long long ms = MsSince(listening);
    std::printf(
        "[ figures ] console listening again to set-up commands sent: %lld ms (the retry came "
        "after %lld ms; connect, prompt, login and set-up took %lld ms)\n",
        ms, ms - MsSince(connected), MsSince(connected));
    return ms;
}

// After a reconnect on page `page` (not the first): the four set-up commands, the fixed line as
// it stands (`fixed`), then the page shown set up afresh.
inline void ExpectSetUpAfterRelink(ConsoleModel& console, const std::string& fixed) {
    ASSERT_TRUE(Eventually([&] { return LinesAfterLogin(console).size() >= 65; }))
        << "the set-up after the reconnect is incomplete";
    const auto all = console.Telnet().Lines();
    const auto lines = LinesAfterLogin(all);
    ASSERT_GE(all.size(), lines.size() + 1);
    EXPECT_EQ(all[all.size() - lines.size() - 1], "Login \"Administrator\" \"tepid\"");
    EXPECT_EQ(lines[0], "FaderPage $FADERPAGE");
    EXPECT_EQ(lines[1], fixed);
    EXPECT_EQ(lines[2], "SetUserVar ENC_RES At 1");
    for (int n = 1; n <= 30; ++n)
        EXPECT_EQ(lines[2 + n], "Exec " + std::to_string(n) + " At + 0 ");
    EXPECT_EQ(lines[33], "");
    EXPECT_EQ(lines[34], fixed);
    for (int n = 1; n <= 30; ++n)
        EXPECT_EQ(lines[34 + n], "Exec " + std::to_string(n) + " At + 0");
}

inline constexpr int kSurfaceFaders = 30;
using FaderLevels = std::array<int, kSurfaceFaders>;

// Where each motor fader belongs on `page`, as the console holds it: fader 0 shows the fixed
// executor 1 of page 1; the surface gets the level clamped to its usable range.
inline FaderLevels ShowLevels(ConsoleModel& console, int page) {
    FaderLevels levels{};
    for (int f = 0; f < kSurfaceFaders; ++f) {
        const int level = console.Level(f == 0 ? Executor{1, 1} : Executor{page, f + 1});
        levels[f] = std::clamp(level < 0 ? 0 : level, 1000, 15383);
    }
    return levels;
}

// Waits until every motor fader stands at `levels`: the milliseconds from `back`, or -1 (and,
// if `report`, a failure listing each fader's level and the one expected).
inline double WaitForRestore(SurfaceSim& surface, const FaderLevels& levels,
                             std::chrono::steady_clock::time_point back, int limit_ms,
                             bool report = true) {
    std::chrono::steady_clock::time_point restored{};
    const bool ok = surface.WaitFor(
        [&](const std::array<SurfaceSim::Motor, 128>& m) {
            for (int f = 0; f < kSurfaceFaders; ++f)
                if (m[f].nrpn_level != levels[f]) return false;
            restored = std::chrono::steady_clock::now();
            return true;
        },
        limit_ms);
    if (!ok && !report) return -1;
    if (!ok) {
        auto m = surface.Motors();
        std::ostringstream got;
        for (int f = 0; f < kSurfaceFaders; ++f)
            got << " " << f << ":" << m[f].nrpn_level << "/" << levels[f];
        ADD_FAILURE() << "the faders were not restored (fader:got/expected)" << got.str();
        return -1;
    }
    return std::chrono::duration<double, std::milli>(restored - back).count();
}

// The part of a suite both platforms share: the simulated surface and console, and the show
// checks above on them.
class ShowSuite : public ::testing::Test {
  protected:
    static inline SurfaceSim* surface_ = nullptr;
    static inline ConsoleModel* console_ = nullptr;

    static size_t LinesContaining(const std::string& text) {
        return sim::LinesContaining(*console_, text);
    }
    static std::vector<std::string> LinesAfterLogin() { return sim::LinesAfterLogin(*console_); }
    static ConsoleMidiSim::Received MoveAndReceive(int fader, int raw) {
        return sim::MoveAndReceive(*surface_, *console_, fader, raw);
    }
    static void ConsolePageUp(bool first_visit) {
        sim::ConsolePageUp(*console_, *surface_, first_visit);
    }
    static FaderLevels ShowLevels(int page) { return sim::ShowLevels(*console_, page); }

    // Page 2, seen for the first time: the console's answers give every fader a level. Fader 5
    // then moves on it.
    static void GoToPageTwoAndMove() {
        ASSERT_NO_FATAL_FAILURE(ShowPage(2));
        EXPECT_EQ(MoveAndReceive(5, 9000).executor, (Executor{2, 6}));
    }

    // A page chosen on the console; waits until its faders have followed (the set-up's answers
    // on a first visit, the stored levels on a page seen).
    // Faders lost in a lost JACK cycle are shown again by the same page line (the page is one
    // seen by then, resent from what the bridge stored).
    static void ShowPage(int page) {
        for (int attempt = 1;; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));  // past any hold-off
            const int nrpn = surface_->TotalNrpn();
            const unsigned lost = TransportLostCycles();
            console_->GoToPage(page);
            if (Eventually([&] { return surface_->TotalNrpn() >= nrpn + 29; })) return;
            const unsigned cycles = TransportLostCycles() - lost;
            ASSERT_TRUE(cycles > 0 && attempt < 3)
                << "page " << page << ": the faders did not follow (" << cycles
                << " JACK cycles lost meanwhile)";
            std::printf(
                "[ figures ] page %d's faders: lost while JACK lost %u cycles; shown "
                "again\n",
                page, cycles);
        }
    }

    // On each page the console can address, the console reads a fader move as executor
    // (page, fader) and its level for executor (page, fader) moves that motor, while a level of
    // the same executor number on another page does not. Page 1's bytes are the ones it always
    // had. Ends on page 2, the hand's move of fader 3 there at 8192; fader 0 (executor 1.1) is
    // fixed.
    static void ExpectEveryPageAddressed() {
        using Bytes = std::vector<std::uint8_t>;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        EXPECT_EQ(MoveAndReceive(3, 8192).bytes,
                  (Bytes{0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x03, 0x01, 0x00, 0x40, 0xF7}));
        for (const int page : {5, 6, 127, 2}) {
            SCOPED_TRACE("page " + std::to_string(page));
            ASSERT_NO_FATAL_FAILURE(ShowPage(page));
            const auto p = static_cast<std::uint8_t>(page);
            EXPECT_EQ(MoveAndReceive(3, 8192).bytes,
                      (Bytes{0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x03, p, 0x00, 0x40, 0xF7}));
            EXPECT_EQ(MoveAndReceive(29, 15383).executor, (Executor{page, 30}));
            // The simulator takes the level just after it records the SET.
            EXPECT_TRUE(Eventually([&] { return console_->Level({page, 30}) == 16383; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            const int level = 5000 + page;
            console_->MoveExecutor({page, 8}, level);
            console_->MoveExecutor({page == 2 ? 1 : page - 1, 8}, 12000);  // another page's
            console_->MoveExecutor({page, 30}, level + 1);
            EXPECT_TRUE(surface_->WaitFor(
                [&](const auto& m) {
                    return m[7].nrpn_level == level && m[29].nrpn_level == level + 1;
                },
                3000))
                << "motors 7 and 29: " << surface_->Motors()[7].nrpn_level << " "
                << surface_->Motors()[29].nrpn_level;
        }
        // The fixed executor stays on page 1: fader 0 still sets executor 1.1.
        const auto fixed = MoveAndReceive(0, 15383);
        EXPECT_EQ(fixed.executor, (Executor{1, 1}));
        EXPECT_EQ(fixed.value, 16383);
    }

    // Sends with `send` until motor `fader` is given `level`. A console level lost in a lost
    // JACK cycle is the transport's loss and is sent again (at most three times; other
    // transports report none); one lost without is the bridge's.
    template <typename Send>
    static bool SendUntilMotor(int fader, int level, Send&& send, const std::string& what) {
        for (int attempt = 1;; ++attempt) {
            const int before = surface_->Motors()[fader].nrpn_count;
            const unsigned xruns = TransportLostCycles();
            send();
            if (surface_->WaitFor(
                    [&](const auto& m) {
                        return m[fader].nrpn_count > before && m[fader].nrpn_level == level;
                    },
                    3000)) {
                return true;
            }
            const unsigned overruns = TransportLostCycles() - xruns;
            if (overruns == 0 || attempt >= 3) {
                ADD_FAILURE() << what << ": motor " << fader << " stands at "
                              << surface_->Motors()[fader].nrpn_level << ", not " << level << " ("
                              << overruns << " JACK cycles lost meanwhile)";
                return false;
            }
            std::printf("[ figures ] %s: lost while JACK lost %u cycles; sent again\n",
                        what.c_str(), overruns);
        }
    }

    // Page 2 shown, fader 0 fixed (executor 1.1): the console's level of 2.1 (a cue, another
    // station) moves no motor and sends no coarse message, while 2.2's moves fader 1 and 1.1's
    // moves fader 0. Ends on page 2.
    static void ExpectAFixedFaderShowsOnlyItsOwnExecutor() {
        ASSERT_NO_FATAL_FAILURE(ShowPage(2));
        const auto before = surface_->Motors();
        // Both levels go out on one port in order and are handled in order: once fader 1 shows
        // the second, whatever the first made the surface is already there.
        EXPECT_TRUE(SendUntilMotor(
            1, 9200,
            [] {
                console_->MoveExecutor({2, 1}, 9100);
                console_->MoveExecutor({2, 2}, 9200);
            },
            "2.1 then 2.2"));
        const auto after = surface_->Motors();
        EXPECT_EQ(after[0].nrpn_count, before[0].nrpn_count)
            << "2.1's level moved fixed fader 0 to " << after[0].nrpn_level;
        EXPECT_EQ(after[0].coarse_count, before[0].coarse_count);
        EXPECT_TRUE(SendUntilMotor(
            0, 4321,
            [] {
                console_->MoveExecutor({1, 1}, 4321);
            },
            "1.1 on page 2"));
    }

    // A console SET that carries a fade time (two seconds, 10 frames, 50 hundredths) after its
    // value moves the motor to that value: the time bytes are no level.
    static void ExpectASetWithAFadeTimeMovesTheMotorToItsLevel() {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // past any hold-off
        const int page = console_->Page();
        for (const int level : {9000, 3000}) {
            EXPECT_TRUE(SendUntilMotor(
                7, level,
                [&] {
                    console_->MoveExecutor({page, 8}, level, MscTime{0x20, 0, 2, 10, 50});
                },
                "a SET with a fade time"));
        }
        // One without a time after it, as before.
        EXPECT_TRUE(SendUntilMotor(
            7, 12000,
            [&] {
                console_->MoveExecutor({page, 8}, 12000);
            },
            "a SET without a time"));
    }

    // While the surface is away the console's port goes on: its moves are stored, the fixed
    // executor's too, a level below the surface's range as well. Checked in the levels a
    // returning surface is to get.
    static FaderLevels MoveOnConsoleWhileSurfaceAway() {
        console_->MoveExecutor({2, 8}, 12000);
        console_->MoveExecutor({2, 30}, 300);
        console_->MoveExecutor({1, 1}, 4000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto levels = ShowLevels(2);
        EXPECT_EQ(levels[7], 12000);
        EXPECT_EQ(levels[29], 1000);
        EXPECT_EQ(levels[0], 4000);
        EXPECT_EQ(levels[5], Scaled(9000));
        return levels;
    }

    // A returned surface's moves reach the console again, and the console's levels its motors.
    static void ExpectMovesBothWays() {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        auto set = MoveAndReceive(5, 12000);
        EXPECT_EQ(set.executor, (Executor{2, 6}));
        EXPECT_EQ(set.value, Scaled(12000));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        SendUntilMotor(
            7, 8000,
            [] {
                console_->MoveExecutor({2, 8}, 8000);
            },
            "the console's level 2.8");
    }

    // The hand ramps fader 2 of the page shown from bottom to top in one second while the
    // console reports every level it is set `delay_ms` late: once the hand has stopped its motor
    // gets nothing (not pulled back along the hand's path), and a console move of its own two
    // seconds later reaches it. Returns the milliseconds that move took to the motor (-1: never).
    static double RampAgainstALateConsole(int delay_ms) {
        const Executor executor{console_->Page(), 3};
        console_->SetEcho(delay_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past any hold-off
        const auto start = std::chrono::steady_clock::now();
        int raw = 0;
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
            raw = 1000 + i * 145;
            surface_->MoveFader(2, raw);
        }
        const auto stopped = std::chrono::steady_clock::now();
        EXPECT_TRUE(Eventually([&] { return console_->Level(executor) == Scaled(raw); }))
            << "the hand's last level did not reach the console";
        const int motor = surface_->Motors()[2].nrpn_count;
        std::this_thread::sleep_until(stopped + std::chrono::seconds(2));
        EXPECT_EQ(surface_->Motors()[2].nrpn_count, motor)
            << "the motor was pulled after the hand stopped, the console answering " << delay_ms
            << " ms late (last level " << surface_->Motors()[2].nrpn_level << ")";

        // A level of its own for each run, so an earlier run's cannot pass for it.
        const int level = 3000 + delay_ms;
        const auto moved = std::chrono::steady_clock::now();
        console_->MoveExecutor(executor, level);
        double took = -1;
        if (surface_->WaitFor(
                [&](const auto& m) { return m[2].nrpn_count > motor && m[2].nrpn_level == level; },
                3000)) {
            took =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - moved)
                    .count();
        } else {
            ADD_FAILURE() << "a console move of its own did not reach the motor (answers "
                          << delay_ms << " ms late)";
        }
        std::printf(
            "[ figures ] console answering %d ms late: after a one-second ramp the motor got "
            "%d messages; a console move of its own 2 s later reached it in %.1f ms\n",
            delay_ms, surface_->Motors()[2].nrpn_count - motor - (took < 0 ? 0 : 1), took);
        console_->SetEcho(-1);
        return took;
    }

    // The hand rides fader 1 (executor p.2) for three seconds, the console answering every level
    // 100 ms late, while a cue moves executors p.5 to p.12 in turn every 25 ms: each reaches its
    // motor at once (the ride holds back fader 1 only), and fader 1's motor is sent nothing,
    // during the ride or after it. Faders 0..3 may be fixed (executors 1.1 to 1.4): the cue's
    // executors of the page are on none of them.
    static void RideWhileTheConsoleMovesOthers() {
        using namespace std::chrono;
        const int page = console_->Page();
        console_->SetEcho(100);
        std::this_thread::sleep_for(milliseconds(1500));  // past any hold-off
        int ridden = 0;
        std::vector<double> ms;
        int missing = 0;
        // A motor message lost in a lost JACK cycle is the server's loss, not the bridge's: the
        // ride is tried again then (JACK only; other layers report none). So is a level sent to
        // the ridden fader's motor then: the hand's moves lost or held up longer than the
        // hold-off are a hand at rest to the bridge.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            const unsigned xruns = TransportLostCycles();
            ridden = surface_->Motors()[1].nrpn_count;
            ms.clear();
            missing = 0;
            std::atomic<bool> riding{true};
            std::thread hand([&] {
                const auto start = steady_clock::now();
                for (int i = 0; riding.load(); ++i) {
                    std::this_thread::sleep_until(start + milliseconds(10 * i));
                    surface_->MoveFader(1, 1000 + (i * 37) % 14384);
                }
            });
            for (int k = 0; k < 100; ++k) {
                const int fader = 4 + k % 8;
                const int level = 2000 + k * 97;
                const int before = surface_->Motors()[fader].nrpn_count;
                const auto at = steady_clock::now();
                console_->MoveExecutor({page, fader + 1}, level);
                if (surface_->WaitFor(
                        [&](const auto& m) {
                            return m[fader].nrpn_count > before && m[fader].nrpn_level == level;
                        },
                        1000)) {
                    ms.push_back(duration<double, std::milli>(steady_clock::now() - at).count());
                } else {
                    ++missing;
                }
                std::this_thread::sleep_until(at + milliseconds(25));
            }
            std::this_thread::sleep_for(milliseconds(500));
            riding = false;
            hand.join();
            std::this_thread::sleep_for(milliseconds(1500));  // echoes up to 100 ms late, and more
            const int pulled = surface_->Motors()[1].nrpn_count - ridden;
            if ((missing == 0 && pulled == 0) || TransportLostCycles() == xruns || attempt == 3)
                break;
            std::printf(
                "[ figures ] ride: %d console moves lost and %d levels sent to the ridden "
                "fader while JACK lost %u cycles; trying again\n",
                missing, pulled, TransportLostCycles() - xruns);
        }
        console_->SetEcho(-1);
        EXPECT_EQ(surface_->Motors()[1].nrpn_count, ridden)
            << "the ridden fader's motor was sent a level (last "
            << surface_->Motors()[1].nrpn_level << ")";
        EXPECT_EQ(missing, 0) << "console moves of other executors that never reached their motor";
        ASSERT_FALSE(ms.empty());
        std::sort(ms.begin(), ms.end());
        std::printf(
            "[ figures ] while the hand rides fader 1, a console move of another executor to its "
            "motor: p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu moves)\n",
            ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), ms.size());
        // From the simulator's SET to its motor message: the JACK cycles both ways included.
        EXPECT_LT(ms[ms.size() / 2], 20.0);
        // A motor held back by the ride would wait 200 ms or more.
        EXPECT_LT(ms.back(), 150.0);
    }

    // Once the bridge has gone quiet (no command line to the console for 400 ms), a move of
    // fader 1 must reach executor 2 of the page the console shows.
    static void ExpectMoveOnConsolePage(const std::string& after) {
        std::size_t lines = console_->Telnet().Lines().size();
        auto quiet_since = std::chrono::steady_clock::now();
        ASSERT_TRUE(Eventually(
            [&] {
                const std::size_t now = console_->Telnet().Lines().size();
                if (now != lines) {
                    lines = now;
                    quiet_since = std::chrono::steady_clock::now();
                }
                return MsSince(quiet_since) >= 400;
            },
            std::chrono::milliseconds(10000)))
            << after << ": the bridge kept sending commands";
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const int page = console_->Page();
        static int raw = 3000;
        raw += 500;
        EXPECT_EQ(MoveAndReceive(1, raw).executor, (Executor{page, 2}))
            << after << ": the console shows page " << page;
    }

    // The operator's commands on the console that name a page but choose no fader page: the
    // bridge follows none of them. Waits until the console has written them.
    static void CommandsNamingPages(bool with_next_answer = false) {
        for (const char* command :
             {"Store Page 5", "Copy Page 2 At Page 3", "Delete Page 4",
              "Label Executor 1.5 \"Page 3\"", "ButtonPage +", "ChannelPage 6"})
            console_->Execute(command, with_next_answer);
        EXPECT_TRUE(console_->Telnet().WaitForFlush(3000));
    }

    // A console that takes 10 ms for each command line restarts on page 2, away, and names its
    // page in its answer to the set-up; then the operator presses pages while new pages are set
    // up, in one piece of output, over pages seen, types one among commands that only name
    // pages, and chooses one printed together with set-up answers. `away` closes the console's
    // command line and answers the bridge's notice; `back` lets it listen again. Every fader move
    // after lands on the page the console shows.
    template <typename Away, typename Back>
    static void ExpectPagesFollowedThroughABusyConsole(Away&& away, Back&& back) {
        using namespace std::chrono_literals;
        auto options = console_->Telnet().GetOptions();
        options.line_ms = 10;
        console_->Telnet().SetOptions(options);
        ASSERT_NO_FATAL_FAILURE(away());
        console_->SetPage(2);
        console_->NamePageAtSetUp(true);
        ASSERT_NO_FATAL_FAILURE(back());
        CommandsNamingPages(true);  // printed with the answers to the set-up
        ASSERT_NO_FATAL_FAILURE(ExpectMoveOnConsolePage("a restart on page 2"));

        for (int i = 0; i < 3; ++i) {  // pages 3, 4 and 5, none seen since the restart
            if (i > 0) std::this_thread::sleep_for(80ms);
            console_->PageUp();
        }
        CommandsNamingPages();
        ASSERT_NO_FATAL_FAILURE(ExpectMoveOnConsolePage("three presses 80 ms apart"));

        console_->PressPages(-1, 2);  // page 3
        CommandsNamingPages();
        ASSERT_NO_FATAL_FAILURE(ExpectMoveOnConsolePage("two presses in one piece"));

        console_->PageUp();  // pages 4 and 5, both seen
        std::this_thread::sleep_for(80ms);
        console_->PageUp();
        ASSERT_NO_FATAL_FAILURE(ExpectMoveOnConsolePage("quick presses over pages seen"));

        CommandsNamingPages();
        console_->Execute("faderpage -");  // page 4
        CommandsNamingPages();
        ASSERT_NO_FATAL_FAILURE(
            ExpectMoveOnConsolePage("a page typed among commands naming pages"));

        // Page 1 is new: the bridge sets it up, and page 4 is printed with one of the answers.
        const std::size_t set_ups = LinesContaining("Exec 30 At + 0");
        console_->GoToPage(1);
        ASSERT_TRUE(Eventually([&] { return LinesContaining("Exec 30 At + 0") > set_ups; }));
        std::this_thread::sleep_for(50ms);
        console_->GoToPageWithNextAnswer(4);
        CommandsNamingPages(true);
        ASSERT_NO_FATAL_FAILURE(ExpectMoveOnConsolePage("a page line among set-up answers"));

        options.line_ms = 0;
        console_->Telnet().SetOptions(options);
        console_->NamePageAtSetUp(false);
    }

    // After the link is back: the login, the set-up commands, the fixed line as `fixed` (with
    // `ticked` ticked while the link was down), the page shown set up afresh; then pages are
    // followed again and fader moves land on the page followed.
    static void ExpectSetUpAndShowAfterRelink(const std::string& fixed, int ticked) {
        ASSERT_TRUE(Eventually([] { return LinesContaining("Exec 30 At + 0") >= 4; }));
        ASSERT_NO_FATAL_FAILURE(ExpectSetUpAfterRelink(*console_, fixed));
        EXPECT_TRUE(Eventually([&] { return console_->Fixed(ticked); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ASSERT_NO_FATAL_FAILURE(ConsolePageUp(true));  // page 3
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        EXPECT_EQ(MoveAndReceive(5, 8192).executor, (Executor{3, 6}));
    }
};

}  // namespace surfmix::sim
