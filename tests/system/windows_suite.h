// What the Windows system tests share around a program run: the simulators on the test MIDI
// driver's link (the surface "BCF2000", the console's MIDI and its command line on port 30000),
// the settings file they need, and the program's run and main window.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/show_checks.h"
#include "tests/system/windows_harness.h"
#include "tools/sim/console_model.h"
#include "tools/sim/midi_link_host.h"
#include "tools/sim/midi_sim.h"

namespace surfmix::sim {

inline constexpr const char* kMainTitle = "911 = Doveze Vuz";
inline constexpr const char* kSurfaceName = "BCF2000";
inline constexpr const char* kConsoleIn = "In From MIDI Yoke:  2";
inline constexpr const char* kConsoleOut = "Out To MIDI Yoke:  1";
// Wine starts a program slowly the first time in a prefix.
inline constexpr int kStartMs = 90000;

// Surfmix.ini with the simulators' login and the console device names given; executor 1 of
// page 1 is fixed from the start.
inline std::string Settings(const std::string& in_name = kConsoleIn,
                            const std::string& out_name = kConsoleOut) {
    return "[Surfmix]\r\nIP_Address = 127.0.0.1\r\nUser = Administrator\r\nPassword = tepid\r\n"
           "MSC_IN_DEV = " +
           in_name + "\r\nMSC_OUT_DEV = " + out_name + "\r\nFIX_0 = 1\r\n";
}

class WindowsBridgeSuite : public ShowSuite {
  protected:
    static inline MidiLinkHost* link_ = nullptr;
    static inline wintest::Program* program_ = nullptr;
    static inline HWND main_ = nullptr;

    // The link, the surface and the console (as `options` has it, on the link). Call from
    // SetUpTestSuite, before Launch.
    static void StartSimulators(ConsoleModelOptions options = {}) {
        link_ = new MidiLinkHost;
        surface_ = new SurfaceSim;
        options.link = link_;
        console_ = new ConsoleModel(options);
        std::string error;
        ASSERT_TRUE(link_->Start(0, &error)) << error;
        ASSERT_TRUE(surface_->Open(*link_, kSurfaceName, &error)) << error;
        ASSERT_TRUE(console_->Start(&error)) << error;
    }

    // A fresh program run in a fresh folder (a run still going is ended first).
    static void Launch(const std::string& settings = Settings()) {
        delete program_;
        program_ = new wintest::Program;
        main_ = nullptr;
        std::string error;
        ASSERT_TRUE(
            program_->Start(SURFMIX_PROGRAM, SURFMIX_TEST_DRIVER, settings, link_->Port(), &error))
            << error;
    }

    // Waits for the main window and the console's set-up.
    static void WaitForSetUp() {
        main_ = wintest::FindWindowOf(program_->Pid(), kMainTitle, kStartMs);
        ASSERT_NE(main_, nullptr) << "main window not found";
        ASSERT_TRUE(Eventually([] { return LinesContaining("Exec 30 At + 0 ") >= 1; },
                               std::chrono::milliseconds(20000)))
            << "the bridge did not set up the console";
    }

    // Once the program has ended in order: the counts it said at its exit balance on every road.
    static void ExpectEveryMessageAccountedFor() {
        // The monitor takes the last lines a moment after the program wrote them.
        std::string trace;
        Eventually(
            [&] {
                trace = program_->DebugText();
                return ParseRoadCounts(trace, kCountedRoads[2]).said;
            },
            std::chrono::milliseconds(3000));
        sim::ExpectEveryMessageAccountedFor(
            trace,
            "its trace ends: " + trace.substr(trace.size() > 2000 ? trace.size() - 2000 : 0));
    }

    // Call from TearDownTestSuite: a program still running is ended (after a failure its window
    // is closed first, so its counts say where the messages went).
    static void EndSuite() {
        if (program_ != nullptr && program_->Running() && main_ != nullptr &&
            ::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
            const std::size_t said_before = program_->DebugText().size();
            PostMessageA(main_, WM_CLOSE, 0, 0);
            DWORD code = 0;
            if (program_->WaitExit(20000, &code)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last lines
                const std::string trace = program_->DebugText();
                for (const char* road : kCountedRoads) {
                    const RoadCounts c = ParseRoadCounts(trace, road, said_before);
                    if (c.said) std::printf("[ counts  ] %s\n", c.line.c_str());
                }
            }
        }
        delete program_;
        program_ = nullptr;
        if (console_) console_->Stop();
        delete console_;
        delete surface_;
        delete link_;
        console_ = nullptr;
        surface_ = nullptr;
        link_ = nullptr;
    }
};

}  // namespace surfmix::sim
