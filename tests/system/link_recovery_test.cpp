// The shipped Linux program riding out a console that goes away: the console closes the link and
// refuses connections for a few seconds, then listens again; the bridge logs in again by itself,
// sets the console up (a checkbox ticked meanwhile included), sets up the page shown and follows
// pages again. A login refused during recovery ends the retries; SIGTERM during a retry ends the
// program at once. JACK MIDI ports, the console's port 30000 and a real window under Xvfb, as in
// system_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "linux_bridge.h"
#include "tools/sim/console_model.h"
#include "tools/sim/midi_sim.h"

namespace surfmix::sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kConsolePort = 30000;

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class LinkRecoveryTest : public ::testing::Test {
  protected:
    static inline fs::path dir_;
    static inline pid_t bridge_ = 0;
    static inline SurfaceSim* surface_ = nullptr;
    static inline ConsoleModel* console_ = nullptr;

    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("surfmix-relink-" + std::to_string(getpid()));
        fs::create_directories(dir_);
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

    static std::vector<std::string> Lines() { return console_->Telnet().Lines(); }
    static size_t LinesContaining(const std::string& text) {
        auto lines = Lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        });
    }
    // The command lines after the newest login.
    static std::vector<std::string> LinesAfterLogin() {
        auto lines = Lines();
        auto login = std::find_if(lines.rbegin(), lines.rend(),
                                  [](const std::string& l) { return l.rfind("Login ", 0) == 0; });
        if (login == lines.rend()) return {};
        return std::vector<std::string>(login.base(), lines.end());
    }
    static size_t TraceLines(const std::string& text) {
        std::ifstream log(dir_ / "bridge.log");
        size_t n = 0;
        for (std::string line; std::getline(log, line);)
            n += line.find(text) != std::string::npos;
        return n;
    }

    // A page change on the console, waited for until the faders have followed.
    static void ConsolePageUp() {
        size_t lines = LinesContaining("Exec 30 At + 0");
        int nrpn = surface_->TotalNrpn();
        console_->PageUp();
        ASSERT_TRUE(Eventually([&] { return LinesContaining("Exec 30 At + 0") > lines; }));
        ASSERT_TRUE(Eventually([&] { return surface_->TotalNrpn() >= nrpn + 29; }));
    }

    // Moves a fader and returns the SET the console received (control -1 when none came).
    static ConsoleMidiSim::Received MoveAndReceive(int fader, int raw) {
        size_t before = console_->Midi().Sets().size();
        surface_->MoveFader(fader, raw);
        if (!console_->Midi().WaitForSets(before + 1, 3000)) {
            ConsoleMidiSim::Received none;
            none.control = -1;
            return none;
        }
        return console_->Midi().Sets()[before];
    }

    static void LoggedInAndSetUp() {
        ASSERT_TRUE(Eventually([] { return LinesContaining("Exec 30 At + 0 ") >= 1; }, 20000ms))
            << "the bridge did not set up the console; see " << dir_ / "bridge.log";
    }
};

TEST_F(LinkRecoveryTest, TheConsoleGoesAwayAndTheLinkComesBackSetUp) {
    ASSERT_NO_FATAL_FAILURE(LoggedInAndSetUp());
    std::this_thread::sleep_for(250ms);
    ASSERT_NO_FATAL_FAILURE(ConsolePageUp());  // page 2, so the page shown is not the first

    // The console closes the link and refuses connections for three seconds.
    console_->Telnet().Stop();
    // The closed-connection message, once; the operator answers it (it is modal).
    const std::string notice = Shell(
        "timeout 5 xdotool search --sync --onlyvisible --name '^MA2-Link$' 2>/dev/null | head -1");
    ASSERT_FALSE(notice.empty()) << "no closed-connection message";
    Shell("xdotool windowfocus --sync " + notice + " key Return");
    EXPECT_TRUE(Eventually([] {
        return Shell("xdotool search --onlyvisible --name '^MA2-Link$' 2>/dev/null").empty();
    })) << "the closed-connection message did not close";
    // Meanwhile the operator fixes executor 4: the command fails, the tick is kept.
    const std::string window =
        Shell("xdotool search --sync --name '^911 = Doveze Vuz$' 2>/dev/null | head -1");
    ASSERT_FALSE(window.empty()) << "main window not found";
    Shell("xdotool mousemove --window " + window + " 150 130 click 1");
    std::this_thread::sleep_for(3000ms);

    const size_t setups = LinesContaining("SetUserVar ENC_RES At 1");
    const int connections = console_->Telnet().Connections();
    const auto listening = Clock::now();
    ASSERT_TRUE(console_->Telnet().Start(kConsolePort));
    ASSERT_TRUE(Eventually([&] { return console_->Telnet().Connections() > connections; }, 15000ms))
        << "no new connection after the console came back";
    const auto connected = Clock::now();
    ASSERT_TRUE(Eventually([&] { return LinesContaining("SetUserVar ENC_RES At 1") > setups; }))
        << "no set-up after the console came back";
    const long long to_setup = MsSince(listening);
    std::printf(
        "[ figures ] console listening again to set-up commands sent: %lld ms (the retry came "
        "after %lld ms; connect, prompt, login and set-up took %lld ms)\n",
        to_setup, to_setup - MsSince(connected), MsSince(connected));
    RecordProperty("listening_to_setup_ms", static_cast<int>(to_setup));

    // Login, the four set-up commands, the fixed executors as ticked now, then the page shown
    // set up afresh.
    std::string fixed = "Fix On Executor 1.1.1 ; ";
    for (int n = 2; n <= 15; ++n)
        fixed += std::string(n == 4 ? "Fix On" : "Fix Off") + " Executor 1.1." + std::to_string(n) +
                 " ; ";
    ASSERT_TRUE(Eventually([] { return LinesContaining("Exec 30 At + 0") >= 4; }));
    auto lines = LinesAfterLogin();
    ASSERT_GE(lines.size(), 65u);
    EXPECT_EQ(Lines()[Lines().size() - lines.size() - 1], "Login \"Administrator\" \"tepid\"");
    EXPECT_EQ(lines[0], "FaderPage $FADERPAGE");
    EXPECT_EQ(lines[1], fixed);
    EXPECT_EQ(lines[2], "SetUserVar ENC_RES At 1");
    for (int n = 1; n <= 30; ++n)
        EXPECT_EQ(lines[2 + n], "Exec " + std::to_string(n) + " At + 0 ");
    EXPECT_EQ(lines[33], "");
    EXPECT_EQ(lines[34], fixed);
    for (int n = 1; n <= 30; ++n)
        EXPECT_EQ(lines[34 + n], "Exec " + std::to_string(n) + " At + 0");
    EXPECT_TRUE(Eventually([] { return console_->Fixed(4); }));
    EXPECT_EQ(TraceLines("console link: lost (closed by the console)"), 1u);
    EXPECT_EQ(TraceLines("console link: linked again"), 1u);
    EXPECT_EQ(TraceLines("tepid"), 0u);  // never the password

    // Pages are followed again, and fader moves land on the page followed.
    std::this_thread::sleep_for(250ms);
    ASSERT_NO_FATAL_FAILURE(ConsolePageUp());  // page 3
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(MoveAndReceive(5, 8192).control, ConsoleModel::ControlFor(3, 6));
}

TEST_F(LinkRecoveryTest, SigtermDuringARetryEndsTheProgramAtOnce) {
    // A console that takes the connection but never shows a prompt: the retry waits for one.
    auto options = console_->Telnet().GetOptions();
    options.silent = true;
    console_->Telnet().SetOptions(options);
    const int connections = console_->Telnet().Connections();
    ASSERT_TRUE(console_->Telnet().CloseConnection());
    ASSERT_TRUE(
        Eventually([&] { return console_->Telnet().Connections() > connections; }, 10000ms));
    std::this_thread::sleep_for(200ms);

    const auto start = Clock::now();
    ASSERT_EQ(kill(bridge_, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(WaitForExit(bridge_, &status, 10000ms)) << Backtraces(bridge_);
    const long long ms = MsSince(start);
    bridge_ = 0;
    std::printf("[ figures ] SIGTERM during a retry to exit: %lld ms\n", ms);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << LogTail(dir_);
    // The shutdown's own waits, not a console time-out of 5 s.
    EXPECT_LT(ms, 3000);
    options.silent = false;
    console_->Telnet().SetOptions(options);
}

TEST_F(LinkRecoveryTest, ALoginRefusedDuringRecoveryEndsTheRetries) {
    console_->Telnet().ClearRecords();
    bridge_ = LaunchBridge(dir_);
    ASSERT_GT(bridge_, 0);
    ASSERT_NO_FATAL_FAILURE(LoggedInAndSetUp());
    const size_t refusals = TraceLines("console link: login refused");

    auto options = console_->Telnet().GetOptions();
    options.password = "changed";
    console_->Telnet().SetOptions(options);
    const int connections = console_->Telnet().Connections();
    ASSERT_TRUE(console_->Telnet().CloseConnection());
    ASSERT_TRUE(
        Eventually([&] { return console_->Telnet().Connections() == connections + 1; }, 10000ms));
    // The next retry would come 4 s after the first: none comes.
    std::this_thread::sleep_for(6000ms);
    EXPECT_EQ(console_->Telnet().Connections(), connections + 1);
    EXPECT_EQ(TraceLines("console link: login refused"), refusals + 1);

    ASSERT_EQ(kill(bridge_, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(WaitForExit(bridge_, &status, 10000ms)) << Backtraces(bridge_);
    bridge_ = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << LogTail(dir_);
}

}  // namespace
}  // namespace surfmix::sim
