// The shipped Linux program against the simulator while the surface's JACK client leaves and
// comes back: the bridge closes the surface's ports and keeps the console's working, stores the
// console's moves meanwhile, and on the surface's return opens its ports again and puts all 30
// motor faders of the current page where the show is. One program run, in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "linux_bridge.h"
#include "tools/sim/console_model.h"
#include "tools/sim/midi_sim.h"

namespace surfmix::sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kFaders = 30;

int Scaled(int raw) {
    if (raw < 1000) return 0;
    if (raw > 15383) return 16383;
    return (raw - 1000) * 16383 / 14383;
}

class DeviceRecoveryTest : public ::testing::Test {
  protected:
    static inline fs::path dir_;
    static inline pid_t bridge_ = 0;
    static inline SurfaceSim* surface_ = nullptr;
    static inline ConsoleModel* console_ = nullptr;
    static inline std::vector<double> restore_ms_;

    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("surfmix-devices-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        // Executor 1 of page 1 is fixed: its fader shows page 1 whatever the page.
        std::ofstream ini(dir_ / "Surfmix.ini", std::ios::binary);
        ini << "[Surfmix]\r\nIP_Address = 127.0.0.1\r\nUser = Administrator\r\n"
               "Password = tepid\r\nMSC_IN_DEV = In From MIDI Yoke:  2\r\n"
               "MSC_OUT_DEV = Out To MIDI Yoke:  1\r\nFIX_0 = 1\r\n";
        ini.close();

        surface_ = new SurfaceSim;
        console_ = new ConsoleModel(ConsoleModelOptions{});
        std::string error;
        ASSERT_TRUE(surface_->Open("BCF2000", &error)) << error;
        ASSERT_TRUE(console_->Start(&error)) << error;

        bridge_ = LaunchBridge(dir_);
        ASSERT_GT(bridge_, 0);
        ASSERT_TRUE(Eventually([] { return LinesContaining("Exec 30 At + 0") >= 1; }, 20000ms))
            << "the bridge did not set up the console; see its log in " << dir_;
        ASSERT_TRUE(Eventually([] { return surface_->TotalNrpn() >= kFaders; }));
    }

    static void TearDownTestSuite() {
        if (bridge_ > 0) {
            kill(bridge_, SIGKILL);
            waitpid(bridge_, nullptr, 0);
        }
        if (console_) console_->Stop();
        delete console_;
        delete surface_;
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static size_t LinesContaining(const std::string& text) {
        auto lines = console_->Telnet().Lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        });
    }

    // The program's diagnostic trace (its standard error).
    static std::string Log() {
        std::ifstream in(dir_ / "bridge.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static size_t LogCount(const std::string& text) {
        const std::string log = Log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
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

    // Brings the surface back and waits until all its motor faders stand at `levels`; returns
    // the milliseconds from its return, or -1 when they did not.
    static double ReturnAndWaitForRestore(const std::array<int, kFaders>& levels) {
        surface_->Clear();  // a surface plugged in again knows no positions
        const auto back = Clock::now();
        std::string error;
        if (!surface_->Open("BCF2000", &error)) {
            ADD_FAILURE() << error;
            return -1;
        }
        Clock::time_point restored{};
        const bool ok = surface_->WaitFor(
            [&](const std::array<SurfaceSim::Motor, 128>& m) {
                for (int f = 0; f < kFaders; ++f)
                    if (m[f].nrpn_level != levels[f]) return false;
                restored = Clock::now();
                return true;
            },
            5000);
        if (!ok) {
            auto m = surface_->Motors();
            std::ostringstream got;
            for (int f = 0; f < kFaders; ++f)
                got << " " << f << ":" << m[f].nrpn_level << "/" << levels[f];
            ADD_FAILURE() << "the faders were not restored (fader:got/expected)" << got.str()
                          << "\nthe program's trace:\n"
                          << Log();
            return -1;
        }
        const double ms = std::chrono::duration<double, std::milli>(restored - back).count();
        restore_ms_.push_back(ms);
        return ms;
    }

    static ConsoleMidiSim::Received MoveAndReceive(int fader, int raw) {
        // A move lost in a JACK overrun is tried once more.
        for (int attempt = 0; attempt < 2; ++attempt) {
            size_t before = console_->Midi().Sets().size();
            surface_->MoveFader(fader, raw);
            if (console_->Midi().WaitForSets(before + 1, 3000)) {
                return console_->Midi().Sets()[before];
            }
        }
        ADD_FAILURE() << "fader " << fader << " moved to " << raw << ": no SET arrived";
        return ConsoleMidiSim::Received{};
    }
};

TEST_F(DeviceRecoveryTest, TheSurfaceLeavingAndComingBackGetsTheCurrentPagesFadersBack) {
    // Page 2, seen for the first time: the console's answers give every fader a level.
    std::this_thread::sleep_for(250ms);
    const int nrpn = surface_->TotalNrpn();
    console_->GoToPage(2);
    ASSERT_TRUE(Eventually([&] { return surface_->TotalNrpn() >= nrpn + 29; }));
    EXPECT_EQ(MoveAndReceive(5, 9000).control, 35);

    surface_->Close();
    ASSERT_TRUE(Eventually([] { return LogCount("MIDI: surface out lost (BCF2000:") == 1; }))
        << Log();
    EXPECT_EQ(LogCount("MIDI: surface in lost (BCF2000:"), 1u);
    // The console's port goes on while the surface is away: its moves are stored, the fixed
    // executor's too, a level below the surface's range as well.
    console_->MoveExecutor(ConsoleModel::ControlFor(2, 8), 12000);
    console_->MoveExecutor(ConsoleModel::ControlFor(2, 30), 300);
    console_->MoveExecutor(0, 4000);
    std::this_thread::sleep_for(300ms);

    const auto levels = ShowLevels(2);
    EXPECT_EQ(levels[7], 12000);
    EXPECT_EQ(levels[29], 1000);
    EXPECT_EQ(levels[0], 4000);
    EXPECT_EQ(levels[5], Scaled(9000));
    const double ms = ReturnAndWaitForRestore(levels);
    std::printf("[ figures ] surface back to its 30 faders restored: %.1f ms\n", ms);
    EXPECT_EQ(LogCount("MIDI: surface out back (BCF2000:"), 1u);
    EXPECT_EQ(LogCount("MIDI: surface in back (BCF2000:"), 1u);
    EXPECT_EQ(LogCount("MIDI: console"), 0u) << "the console's ports were touched";

    // Its moves reach the console again, and the console's levels its motors.
    std::this_thread::sleep_for(250ms);
    auto set = MoveAndReceive(5, 12000);
    EXPECT_EQ(set.control, 35);
    EXPECT_EQ(set.value, Scaled(12000));
    std::this_thread::sleep_for(250ms);
    console_->MoveExecutor(ConsoleModel::ControlFor(2, 8), 8000);
    EXPECT_TRUE(surface_->WaitFor([](const auto& m) { return m[7].nrpn_level == 8000; }, 3000));
}

// Gone and back before the bridge looks: its old connection went with the device.
TEST_F(DeviceRecoveryTest, ASurfaceThatLeavesAndReturnsAtOnceIsRestoredToo) {
    std::this_thread::sleep_for(250ms);
    console_->MoveExecutor(ConsoleModel::ControlFor(2, 12), 7000);
    std::this_thread::sleep_for(100ms);
    const size_t backs = LogCount("MIDI: surface out back (BCF2000:");
    surface_->Close();
    const auto levels = ShowLevels(2);
    EXPECT_EQ(levels[11], 7000);
    const double ms = ReturnAndWaitForRestore(levels);
    std::printf("[ figures ] surface gone and back at once to its 30 faders restored: %.1f ms\n",
                ms);
    EXPECT_EQ(LogCount("MIDI: surface out back (BCF2000:"), backs + 1);
    EXPECT_EQ(MoveAndReceive(3, 8192).control, 33);
}

TEST_F(DeviceRecoveryTest, SigtermStillShutsDownInOrderWithExitCodeZero) {
    ASSERT_EQ(kill(bridge_, SIGTERM), 0);
    int status = 0;
    // Where it waits tells why it did not end.
    ASSERT_TRUE(WaitForExit(bridge_, &status, 10000ms)) << Backtraces(bridge_);
    bridge_ = 0;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << Log();
    if (!restore_ms_.empty()) {
        std::printf("[ figures ] restores measured: %zu, slowest %.1f ms\n", restore_ms_.size(),
                    *std::max_element(restore_ms_.begin(), restore_ms_.end()));
    }
}

}  // namespace
}  // namespace surfmix::sim
