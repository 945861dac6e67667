// The shipped Surfmix.exe under Wine against the surface-and-console simulator: its winmm layer
// moves real MIDI through the test MIDI driver (tests/winmm_driver), the console's Telnet port
// is 30000, its windows are real Win32 windows on an X display. One program run serves the main
// suite, in order, the way an operator's first session goes: the device dialog, set-up, fader
// moves, console levels, pages, fixed executors, a checkbox, 10,000 moves, a device unplugged,
// and the window closed. A second run fails to open a port while MIDI pours in.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/system/windows_harness.h"
#include "tests/system/windows_suite.h"
#include "tools/sim/console_model.h"
#include "tools/sim/midi_link_host.h"
#include "tools/sim/midi_sim.h"

namespace surfmix::sim {
namespace {

using namespace std::chrono_literals;
using wintest::Program;

constexpr const char* kConsoleDialog = "Select MIDI Devices for MIDI Show Control (IE. MidiYoke)";

std::string Joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v)
        s += "[" + x + "] ";
    return s;
}

class WindowsSystemTest : public WindowsBridgeSuite {
  protected:
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(StartSimulators());
        // More devices than the bridge needs, so the dialog offers a real choice.
        link_->AddDevice(true, "USB MIDI Keyboard");
        link_->AddDevice(false, "USB MIDI Keyboard");
        // The stored console names belong to a cable that is no longer there.
        ASSERT_NO_FATAL_FAILURE(Launch(Settings("In From Old Cable", "Out To Old Cable")));
    }

    static void TearDownTestSuite() { EndSuite(); }

    static void WaitForSetsOrQuiet(size_t count) {
        size_t seen = console_->Midi().Sets().size();
        while (!console_->Midi().WaitForSets(count, 1000)) {
            size_t now = console_->Midi().Sets().size();
            if (now == seen) return;
            seen = now;
        }
    }
};

TEST_F(WindowsSystemTest, TheDeviceDialogListsTheDevicesAndAClickChoosesTheConsolePorts) {
    HWND dialog = wintest::FindWindowOf(program_->Pid(), kConsoleDialog, kStartMs);
    ASSERT_NE(dialog, nullptr) << "no console device dialog; ports open: "
                               << link_->OpenPorts().size();
    auto lists = wintest::Children(dialog, "ListBox");
    ASSERT_EQ(lists.size(), 2u);
    HWND outputs = lists[0], inputs = lists[1];
    // Every device the driver lists, as the system names them; outputs after the mapper; the
    // network last, with the console's own ports.
    EXPECT_EQ(Joined(wintest::ListRows(outputs)),
              Joined({"(-1) Microsoft MIDI Mapper", "(0) BCF2000", "(1) Out To MIDI Yoke:  1",
                      "(2) USB MIDI Keyboard", "MSC over Ethernet, port 6004"}));
    EXPECT_EQ(Joined(wintest::ListRows(inputs)),
              Joined({"(0) BCF2000", "(1) In From MIDI Yoke:  2", "(2) USB MIDI Keyboard",
                      "MSC over Ethernet, port 6005"}));

    ASSERT_TRUE(wintest::ClickListRow(outputs, 2));
    ASSERT_TRUE(wintest::ClickListRow(inputs, 1));
    // The operator's guide shows the dialog with the console's ports chosen.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(wintest::SaveScreenshot(dialog, SURFMIX_DIALOG_SCREENSHOT));
    HWND ok = nullptr;
    for (HWND b : wintest::Children(dialog, "Button")) {
        if (wintest::Text(b) == "&OK") ok = b;
    }
    ASSERT_NE(ok, nullptr);
    wintest::ClickClient(ok, 20, 10);
    EXPECT_TRUE(Eventually(
        [] { return !IsWindow(wintest::FindWindowOf(program_->Pid(), kConsoleDialog, 0)); },
        5000ms));
    // The choice is stored before any port opens, as the names the devices carry. (Read once
    // the ports are open: a file held open by a reader cannot be replaced meanwhile.)
    EXPECT_TRUE(link_->WaitForOpenPorts(4, 10000));
    std::string ini = program_->ReadFile("Surfmix.ini");
    EXPECT_NE(ini.find("MSC_IN_DEV = In From MIDI Yoke:  2\r\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("MSC_OUT_DEV = Out To MIDI Yoke:  1\r\n"), std::string::npos) << ini;
    EXPECT_EQ(link_->OpenPorts(),
              (std::set<std::string>{"in BCF2000", "out BCF2000", std::string("in ") + kConsoleIn,
                                     std::string("out ") + kConsoleOut}));
}

TEST_F(WindowsSystemTest, LogsInAndSetsUpTheConsole) {
    ASSERT_TRUE(Eventually([] { return LinesContaining("Exec 30 At + 0") >= 1; }, 30000ms))
        << "the bridge did not set up the console";
    auto lines = console_->Telnet().Lines();
    ASSERT_GE(lines.size(), 35u);
    EXPECT_EQ(lines[0], "Login \"Administrator\" \"tepid\"");
    EXPECT_EQ(lines[1], "FaderPage $FADERPAGE");
    std::string fixed = "Fix On Executor 1.1.1 ; ";
    for (int n = 2; n <= 15; ++n)
        fixed += "Fix Off Executor 1.1." + std::to_string(n) + " ; ";
    EXPECT_EQ(lines[2], fixed);
    EXPECT_EQ(lines[3], "SetUserVar ENC_RES At 1");
    for (int n = 1; n <= 30; ++n)
        EXPECT_EQ(lines[3 + n], "Exec " + std::to_string(n) + " At + 0 ");
    EXPECT_EQ(lines[34], "");
    EXPECT_TRUE(Eventually([] { return surface_->TotalNrpn() >= 30; }));
    main_ = wintest::FindWindowOf(program_->Pid(), kMainTitle, 10000);
    ASSERT_NE(main_, nullptr) << "no main window";
}

TEST_F(WindowsSystemTest, FaderMovesAndConsoleLevelsReachTheirExecutorOnEveryPage) {
    ExpectEveryPageAddressed();
    // A button and an encoder reach the console as notes.
    surface_->PressButton(40, 127);
    surface_->TurnEncoder(3, 5);
    EXPECT_TRUE(Eventually([] { return console_->Midi().Notes().size() >= 2; }));
    auto notes = console_->Midi().Notes();
    ASSERT_GE(notes.size(), 2u);
    EXPECT_EQ(notes[0], (Bytes{0x90, 40, 127}));
    EXPECT_EQ(notes[1], (Bytes{0x9D, 6, 127}));
}

TEST_F(WindowsSystemTest, ConsoleLevelsMoveTheMotorFadersAfterTheHoldOff) {
    surface_->Clear();
    MoveAndReceive(7, 5000);
    console_->MoveExecutor({2, 8}, 12000);
    console_->MoveExecutor({2, 9}, 11000);
    ASSERT_TRUE(surface_->WaitFor([](const auto& m) { return m[7].coarse == 12000 >> 7; }, 3000));
    EXPECT_TRUE(surface_->WaitFor([](const auto& m) { return m[8].nrpn_level == 11000; }, 3000));
    EXPECT_EQ(surface_->Motors()[7].nrpn_count, 0);
    std::this_thread::sleep_for(250ms);
    console_->MoveExecutor({2, 8}, 16383);
    EXPECT_TRUE(surface_->WaitFor([](const auto& m) { return m[7].nrpn_level == 15383; }, 3000));
    console_->MoveExecutor({1, 1}, 4000);
    EXPECT_TRUE(surface_->WaitFor([](const auto& m) { return m[0].nrpn_level == 4000; }, 3000));
}

TEST_F(WindowsSystemTest, PagesSeenBeforeAreRestoredFromStoredLevels) {
    std::this_thread::sleep_for(250ms);
    ConsolePageUp(true);  // page 3, first visit
    size_t init_lines = console_->Telnet().Lines().size();
    surface_->Clear();
    console_->GoToPage(2);
    ASSERT_TRUE(Eventually([&] { return surface_->TotalNrpn() >= 29; }));
    auto motors = surface_->Motors();
    EXPECT_EQ(motors[3].nrpn_level, 8192);
    EXPECT_EQ(motors[7].nrpn_level, 15383);
    EXPECT_EQ(motors[0].nrpn_count, 0);
    EXPECT_EQ(console_->Telnet().Lines().size(), init_lines);
}

TEST_F(WindowsSystemTest, AFixedFaderShowsOnlyItsOwnExecutorsLevel) {
    ExpectAFixedFaderShowsOnlyItsOwnExecutor();
}

TEST_F(WindowsSystemTest, AConsoleSetWithAFadeTimeMovesTheMotorToItsLevel) {
    ExpectASetWithAFadeTimeMovesTheMotorToItsLevel();
}

TEST_F(WindowsSystemTest, ACheckboxClickFixesAnExecutor) {
    ASSERT_NE(main_, nullptr);
    EXPECT_TRUE(wintest::SaveScreenshot(main_, SURFMIX_SCREENSHOT));
    std::printf("[ figures ] main window saved as %s\n", SURFMIX_SCREENSHOT);
    // Checkbox 3 ("4") lies at client (140, 120), 40 x 20.
    wintest::ClickClient(main_, 150, 130);
    EXPECT_TRUE(Eventually([] { return LinesContaining("Fix On Executor 1.1.4 ; ") == 1; }));
    EXPECT_TRUE(Eventually([] { return console_->Fixed(4); }));
}

TEST_F(WindowsSystemTest, TenThousandMovesAcrossPagesArriveCompleteAndInOrder) {
    constexpr int kPages = 4;
    constexpr int kMovesPerPage = 2500;
    size_t total_sent = 0, total_received = 0, total_lost = 0, total_out_of_order = 0;
    for (int page = 1; page <= kPages; ++page) {
        std::this_thread::sleep_for(250ms);
        int nrpn = surface_->TotalNrpn();
        console_->GoToPage(page);
        ASSERT_TRUE(Eventually([&] { return surface_->TotalNrpn() >= nrpn + 28; }, 15000ms))
            << "page " << page << ": the faders did not follow";
        std::vector<std::pair<Executor, int>> sent;
        console_->Midi().Clear();
        for (int i = 0; i < kMovesPerPage; ++i) {
            int fader = i % 30;
            int raw = 1000 + (i * 37 + page) % 14384;
            bool fixed = fader == 0 || fader == 3;  // executors 1 and 4
            sent.emplace_back(Executor{fixed ? 1 : page, fader + 1}, Scaled(raw));
            surface_->MoveFader(fader, raw);
            if (i % 4 == 3) std::this_thread::sleep_for(1ms);
        }
        WaitForSetsOrQuiet(sent.size());
        auto received = console_->Midi().Sets();
        size_t next = 0, out_of_order = 0;
        for (const auto& r : received) {
            size_t at = next;
            while (at < sent.size() && (sent[at].first != r.executor || sent[at].second != r.value))
                ++at;
            if (at == sent.size()) {
                ++out_of_order;
                continue;
            }
            next = at + 1;
        }
        size_t lost = sent.size() - (received.size() - out_of_order);
        EXPECT_EQ(lost, 0u) << "page " << page;
        EXPECT_EQ(out_of_order, 0u) << "page " << page;
        total_sent += sent.size();
        total_received += received.size();
        total_lost += lost;
        total_out_of_order += out_of_order;
    }
    std::printf(
        "[ figures ] %zu moves on %d pages through winmm: %zu received, %zu lost, %zu out of "
        "order\n",
        total_sent, kPages, total_received, total_lost, total_out_of_order);
    // Nothing the bridge asked of the driver so far was refused.
    EXPECT_EQ(Joined(link_->FailedCalls()), "");
    EXPECT_EQ(link_->DroppedBytes(), 0u);
}

// A hardware console behind a MIDI cable: each MSC SET takes 3.5 ms to play. Eight faders
// moved together at 100 Hz for 2 s offer more than twice what the cable can carry; the console
// must still come to every last position soon after the hand stops, not seconds later. The lag
// is printed; its bound here only tells a cable that keeps pace from one that queues every move.
TEST_F(WindowsSystemTest, ASlowCableStillBringsTheConsoleToTheLastPositions) {
    ASSERT_NE(main_, nullptr);
    std::this_thread::sleep_for(250ms);
    link_->SetCableTime(3500);
    console_->Midi().Clear();
    constexpr int kFirst = 8, kFaders = 8, kTicks = 200;
    std::array<int, kFaders> last{};
    Clock::time_point last_move;
    const auto start = Clock::now();
    for (int tick = 0; tick < kTicks; ++tick) {
        std::this_thread::sleep_until(start + tick * 10ms);
        for (int i = 0; i < kFaders; ++i) {
            const int raw = 1000 + (tick * 71 + i * 997) % 14384;
            surface_->MoveFader(kFirst + i, raw);
            last[i] = Scaled(raw);
        }
        last_move = Clock::now();
    }
    Clock::time_point held;
    size_t received = 0;
    const bool reached = Eventually(
        [&] {
            const auto sets = console_->Midi().Sets();
            std::array<int, kFaders> value;
            value.fill(-1);
            std::array<Clock::time_point, kFaders> at{};
            for (const auto& r : sets) {
                const int i = r.executor.number - 1 - kFirst;
                if (i < 0 || i >= kFaders) continue;
                value[i] = r.value;
                at[i] = r.at;
            }
            received = sets.size();
            if (value != last) return false;
            held = *std::max_element(at.begin(), at.end());
            return true;
        },
        10000ms);
    link_->SetCableTime(0);
    ASSERT_TRUE(reached) << received << " MSC SET received";
    const auto lag = std::chrono::duration_cast<std::chrono::milliseconds>(held - last_move);
    std::printf(
        "[ figures ] cable of 3.5 ms per MSC SET, %d faders at 100 Hz for 2 s: %d moves, %zu MSC "
        "SET received, every last position held %lld ms after the last move\n",
        kFaders, kFaders * kTicks, received, static_cast<long long>(lag.count()));
    // Every move queued would take the cable 5.6 s.
    EXPECT_LT(lag, 1000ms);
}

TEST_F(WindowsSystemTest, AConsoleAnsweringLateNeverPullsTheFaderFromTheHand) {
    ASSERT_NE(main_, nullptr);
    for (const int delay : {0, 300, 600, 1000})
        RampAgainstALateConsole(delay);
}

// Broken SysEx from the console, more than the bridge has buffers: each buffer comes back, so
// every message still reaches the bridge and the console's levels still move the motors.
TEST_F(WindowsSystemTest, ConsoleLevelsStillMoveTheMotorsAfterSixHundredBrokenSysExMessages) {
    std::this_thread::sleep_for(250ms);  // past any hold-off
    const std::uint64_t dropped = link_->DroppedBytes();
    // A SET cut short: no F7 at its end.
    const Bytes broken{0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x05, 0x01, 0x00, 0x40};
    int handed = 0;
    while (handed < 600 && link_->SendStamped(kConsoleIn, broken, 2000) != 0)
        ++handed;
    EXPECT_EQ(handed, 600) << "broken messages handed to the bridge";
    EXPECT_EQ(link_->DroppedBytes(), dropped) << "SysEx found no buffer queued";
    const int page = console_->Page();
    EXPECT_TRUE(SendUntilMotor(
        9, 6000,
        [&] {
            console_->MoveExecutor({page, 10}, 6000);
        },
        "a SET after broken ones"));
}

TEST_F(WindowsSystemTest, ADeviceUnpluggedWhileOpenLeavesTheOtherPortsWorking) {
    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(link_->SetPresent(kConsoleIn, false));
    ASSERT_TRUE(link_->SetPresent("USB MIDI Keyboard", false));
    std::this_thread::sleep_for(300ms);
    // The console's levels no longer arrive, the surface's moves still do (on page 4, where
    // the long run left the console).
    int nrpn = surface_->TotalNrpn();
    console_->MoveExecutor({4, 10}, 9000);
    EXPECT_EQ(MoveAndReceive(11, 8192).executor, (Executor{4, 12}));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(surface_->TotalNrpn(), nrpn);
    // Plugged in again it is a new device; the bridge keeps going on what it holds.
    ASSERT_TRUE(link_->SetPresent(kConsoleIn, true));
    ASSERT_TRUE(link_->SetPresent("USB MIDI Keyboard", true));
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(MoveAndReceive(12, 8192).executor, (Executor{4, 13}));
    EXPECT_TRUE(program_->Running());
    DWORD_PTR answer = 0;
    EXPECT_NE(SendMessageTimeoutA(main_, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer), 0)
        << "the main window does not answer";
}

TEST_F(WindowsSystemTest, ClosingTheWindowShutsDownInOrderWithExitCodeZero) {
    ASSERT_NE(main_, nullptr);
    link_->ClearRecords();
    PostMessageA(main_, WM_CLOSE, 0, 0);
    DWORD code = 1234;
    ASSERT_TRUE(program_->WaitExit(20000, &code)) << "the program did not end";
    EXPECT_EQ(code, 0u);
    ExpectEveryMessageAccountedFor();
    EXPECT_NE(console_->Telnet().Raw().find("exit"), std::string::npos);
    EXPECT_TRUE(link_->WaitForDisconnect(5000));
    EXPECT_TRUE(link_->OpenPorts().empty()) << link_->OpenPorts().size() << " ports left open";
    // The shutdown's only refusals: the buffers unprepared after their port is closed, as the
    // closing order has it.
    for (const auto& call : link_->FailedCalls())
        EXPECT_EQ(call, "midiInUnprepareHeader 5");
}

// A port that cannot be opened ends the program; the ports opened before it are closed first,
// while MIDI keeps arriving on them.
TEST(WindowsFatalPathTest, PortsOpenedBeforeAFailureAreClosedWhileInputPours) {
    MidiLinkHost link;
    SurfaceSim surface;
    ConsoleMidiSim console;
    std::string error;
    ASSERT_TRUE(link.Start(0, &error)) << error;
    ASSERT_TRUE(surface.Open(link, "BCF2000", &error)) << error;
    ASSERT_TRUE(console.Open(link, kConsoleIn, kConsoleOut, &error)) << error;
    link.SetRefusesOpen(kConsoleOut, true);  // another program holds it
    Program program;
    ASSERT_TRUE(program.Start(SURFMIX_PROGRAM, SURFMIX_TEST_DRIVER,
                              Settings(kConsoleIn, kConsoleOut), link.Port(), &error))
        << error;

    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread flood([&] {
        for (int i = 0; !stop.load(); ++i) {
            surface.MoveFader(i % 30, 1000 + (i * 97) % 14000);
            console.SendSet({1, i % 30 + 1}, (i * 13) % 16384);
            sent += 2;
            if (i % 8 == 7) std::this_thread::sleep_for(1ms);
        }
    });
    const std::string kPortFailure = "I aint avin it!";
    const std::string kFatal = "Now where's my hammer?";
    HWND box = wintest::FindWindowOf(program.Pid(), kPortFailure, kStartMs);
    EXPECT_NE(box, nullptr) << "no message for the output port that failed";
    auto open = link.OpenPorts();
    EXPECT_EQ(open, (std::set<std::string>{"in BCF2000", "out BCF2000",
                                           std::string("in ") + kConsoleIn}));
    std::this_thread::sleep_for(300ms);  // input keeps arriving while the message shows
    EXPECT_TRUE(wintest::AnswerOk(program.Pid(), kPortFailure, 5000));
    // By the fatal message every port is closed: nothing delivers into a program on its way out.
    EXPECT_NE(wintest::FindWindowOf(program.Pid(), kFatal, 10000), nullptr);
    EXPECT_TRUE(link.OpenPorts().empty())
        << link.OpenPorts().size() << " ports still open at the fatal message";
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(wintest::AnswerOk(program.Pid(), kFatal, 5000));
    DWORD code = 1234;
    EXPECT_TRUE(program.WaitExit(20000, &code)) << "the program did not end";
    stop = true;
    flood.join();
    EXPECT_EQ(code, 1u);  // a failed start, told as one
    EXPECT_TRUE(link.OpenPorts().empty());
    int closed = 0;
    for (const auto& e : link.PortEvents())
        closed += e.opened ? 0 : 1;
    EXPECT_EQ(closed, 3);
    std::printf("[ figures ] %ld messages sent to the program during its failed start\n",
                sent.load());
}

}  // namespace
}  // namespace surfmix::sim
