// The shipped Surfmix.exe under Wine while the surface is unplugged and plugged in again through
// the test MIDI driver (tests/winmm_driver): the bridge closes the surface's ports and keeps the
// console's working, stores the console's moves meanwhile, and once the surface is back opens its
// ports again and puts all 30 motor faders of the current page where the show is. One program
// run, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "tests/system/windows_harness.h"
#include "tools/sim/console_model.h"
#include "tools/sim/midi_link_host.h"
#include "tools/sim/midi_sim.h"

namespace surfmix::sim {
namespace {

using namespace std::chrono_literals;
using wintest::Program;

constexpr const char* kMainTitle = "911 = Doveze Vuz";
constexpr const char* kSurface = "BCF2000";
constexpr const char* kConsoleIn = "In From MIDI Yoke:  2";
constexpr const char* kConsoleOut = "Out To MIDI Yoke:  1";
constexpr int kStartMs = 90000;  // Wine starts a program slowly the first time in a prefix
constexpr int kFaders = 30;

template <typename Predicate>
bool Eventually(Predicate p, std::chrono::milliseconds limit = 5000ms) {
    auto end = Clock::now() + limit;
    while (!p()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

int Scaled(int raw) {
    if (raw < 1000) return 0;
    if (raw > 15383) return 16383;
    return (raw - 1000) * 16383 / 14383;
}

class WindowsDeviceRecoveryTest : public ::testing::Test {
  protected:
    static inline MidiLinkHost* link_ = nullptr;
    static inline SurfaceSim* surface_ = nullptr;
    static inline ConsoleModel* console_ = nullptr;
    static inline Program* program_ = nullptr;
    static inline HWND main_ = nullptr;

    static void SetUpTestSuite() {
        link_ = new MidiLinkHost;
        surface_ = new SurfaceSim;
        ConsoleModelOptions options;
        options.link = link_;
        console_ = new ConsoleModel(options);
        program_ = new Program;
        std::string error;
        ASSERT_TRUE(link_->Start(0, &error)) << error;
        ASSERT_TRUE(surface_->Open(*link_, kSurface, &error)) << error;
        ASSERT_TRUE(console_->Start(&error)) << error;
        // Executor 1 of page 1 is fixed: its fader shows page 1 whatever the page.
        const std::string settings =
            std::string("[Surfmix]\r\nIP_Address = 127.0.0.1\r\nUser = Administrator\r\n") +
            "Password = tepid\r\nMSC_IN_DEV = " + kConsoleIn + "\r\nMSC_OUT_DEV = " + kConsoleOut +
            "\r\nFIX_0 = 1\r\n";
        ASSERT_TRUE(
            program_->Start(SURFMIX_PROGRAM, SURFMIX_TEST_DRIVER, settings, link_->Port(), &error))
            << error;
        ASSERT_TRUE(
            Eventually([] { return LinesContaining("Exec 30 At + 0") >= 1; }, 1ms * kStartMs))
            << "the bridge did not set up the console";
        ASSERT_TRUE(Eventually([] { return surface_->TotalNrpn() >= kFaders; }));
        main_ = wintest::FindWindowOf(program_->Pid(), kMainTitle, 10000);
        ASSERT_NE(main_, nullptr) << "no main window";
    }

    static void TearDownTestSuite() {
        delete program_;  // ends a program still running
        if (console_) console_->Stop();
        delete console_;
        delete surface_;
        delete link_;
    }

    static size_t LinesContaining(const std::string& text) {
        auto lines = console_->Telnet().Lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        });
    }

    // How often the program opened (or closed) a port of the surface, by direction.
    static int SurfacePortEvents(bool input, bool opened) {
        int n = 0;
        for (const auto& e : link_->PortEvents())
            n += e.input == input && e.opened == opened && e.name == kSurface ? 1 : 0;
        return n;
    }

    // Where each motor fader belongs on `page`, as the console holds it: fader 0 shows the fixed
    // executor 1 of page 1; the surface gets the level clamped to its usable range.
    static std::array<int, kFaders> ShowLevels(int page) {
        std::array<int, kFaders> levels{};
        for (int f = 0; f < kFaders; ++f) {
            const int level = console_->Level(f == 0 ? 0 : (page - 1) * 30 + f);
            levels[f] = std::clamp(level < 0 ? 0 : level, 1000, 15383);
        }
        return levels;
    }

    // Waits until every motor fader stands at `levels`; the milliseconds from `back`, or -1.
    static double WaitForRestore(const std::array<int, kFaders>& levels, Clock::time_point back) {
        Clock::time_point restored{};
        const bool ok = surface_->WaitFor(
            [&](const std::array<SurfaceSim::Motor, 128>& m) {
                for (int f = 0; f < kFaders; ++f)
                    if (m[f].nrpn_level != levels[f]) return false;
                restored = Clock::now();
                return true;
            },
            10000);
        if (!ok) {
            auto m = surface_->Motors();
            std::ostringstream got;
            for (int f = 0; f < kFaders; ++f)
                got << " " << f << ":" << m[f].nrpn_level << "/" << levels[f];
            ADD_FAILURE() << "the faders were not restored (fader:got/expected)" << got.str();
            return -1;
        }
        return std::chrono::duration<double, std::milli>(restored - back).count();
    }

    static ConsoleMidiSim::Received MoveAndReceive(int fader, int raw) {
        size_t before = console_->Midi().Sets().size();
        surface_->MoveFader(fader, raw);
        if (!console_->Midi().WaitForSets(before + 1, 3000)) {
            ADD_FAILURE() << "fader " << fader << " moved to " << raw << ": no SET arrived";
            return ConsoleMidiSim::Received{};
        }
        return console_->Midi().Sets()[before];
    }
};

TEST_F(WindowsDeviceRecoveryTest, TheSurfaceUnpluggedAndPluggedInAgainGetsTheCurrentPagesFaders) {
    // Page 2, seen for the first time: the console's answers give every fader a level.
    std::this_thread::sleep_for(250ms);
    const int nrpn = surface_->TotalNrpn();
    console_->GoToPage(2);
    ASSERT_TRUE(Eventually([&] { return surface_->TotalNrpn() >= nrpn + 29; }));
    EXPECT_EQ(MoveAndReceive(5, 9000).control, 35);

    ASSERT_TRUE(link_->SetPresent(kSurface, false));
    ASSERT_TRUE(Eventually([] {
        return SurfacePortEvents(true, false) == 1 && SurfacePortEvents(false, false) == 1;
    })) << "the surface's ports were not closed";
    // The console's ports go on meanwhile: its moves are stored, the fixed executor's too, a
    // level below the surface's range as well.
    console_->MoveExecutor(ConsoleModel::ControlFor(2, 8), 12000);
    console_->MoveExecutor(ConsoleModel::ControlFor(2, 30), 300);
    console_->MoveExecutor(0, 4000);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(link_->OpenPorts(), (std::set<std::string>{std::string("in ") + kConsoleIn,
                                                         std::string("out ") + kConsoleOut}));

    const auto levels = ShowLevels(2);
    EXPECT_EQ(levels[7], 12000);
    EXPECT_EQ(levels[29], 1000);
    EXPECT_EQ(levels[0], 4000);
    EXPECT_EQ(levels[5], Scaled(9000));
    surface_->Clear();  // a surface plugged in again knows no positions
    const auto back = Clock::now();
    ASSERT_TRUE(link_->SetPresent(kSurface, true));
    const double ms = WaitForRestore(levels, back);
    std::printf(
        "[ figures ] surface plugged in to its 30 faders restored: %.1f ms (looked at "
        "once a second)\n",
        ms);
    EXPECT_EQ(SurfacePortEvents(true, true), 2);
    EXPECT_EQ(SurfacePortEvents(false, true), 2);

    // Its moves reach the console again, and the console's levels its motors.
    std::this_thread::sleep_for(250ms);
    auto set = MoveAndReceive(5, 12000);
    EXPECT_EQ(set.control, 35);
    EXPECT_EQ(set.value, Scaled(12000));
    std::this_thread::sleep_for(250ms);
    console_->MoveExecutor(ConsoleModel::ControlFor(2, 8), 8000);
    EXPECT_TRUE(surface_->WaitFor([](const auto& m) { return m[7].nrpn_level == 8000; }, 3000));
}

// Unplugged and plugged in again between two looks: the names are as before, but the old handles
// belong to a device that is gone.
TEST_F(WindowsDeviceRecoveryTest, ASurfaceUnpluggedAndPluggedInAtOnceIsRestoredToo) {
    std::this_thread::sleep_for(250ms);
    console_->MoveExecutor(ConsoleModel::ControlFor(2, 12), 7000);
    std::this_thread::sleep_for(100ms);
    const int opened = SurfacePortEvents(false, true);
    const auto levels = ShowLevels(2);
    EXPECT_EQ(levels[11], 7000);
    surface_->Clear();
    const auto back = Clock::now();
    ASSERT_TRUE(link_->SetPresent(kSurface, false));
    ASSERT_TRUE(link_->SetPresent(kSurface, true));
    const double ms = WaitForRestore(levels, back);
    std::printf(
        "[ figures ] surface unplugged and plugged in at once to its 30 faders restored: "
        "%.1f ms\n",
        ms);
    EXPECT_EQ(SurfacePortEvents(false, true), opened + 1);
    EXPECT_EQ(MoveAndReceive(3, 8192).control, 33);
}

TEST_F(WindowsDeviceRecoveryTest, ClosingTheWindowStillShutsDownWithEveryPortClosed) {
    ASSERT_NE(main_, nullptr);
    PostMessageA(main_, WM_CLOSE, 0, 0);
    DWORD code = 1234;
    ASSERT_TRUE(program_->WaitExit(20000, &code)) << "the program did not end";
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(link_->WaitForDisconnect(5000));
    EXPECT_TRUE(link_->OpenPorts().empty()) << link_->OpenPorts().size() << " ports left open";
}

}  // namespace
}  // namespace surfmix::sim
