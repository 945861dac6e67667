// The shipped Surfmix.exe under Wine riding out a console that goes away, as
// link_recovery_test.cpp does for Linux: the console closes the link and refuses connections for
// a few seconds, then listens again; the bridge logs in again by itself, sets the console up (a
// checkbox ticked meanwhile included), sets up the page shown and follows pages again. Closing
// the window during a retry ends the program at once; a login refused during recovery ends the
// retries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/windows_harness.h"
#include "tools/sim/console_model.h"
#include "tools/sim/midi_link_host.h"
#include "tools/sim/midi_sim.h"

namespace surfmix::sim {
namespace {

using namespace std::chrono_literals;
using wintest::Program;

constexpr const char* kMainTitle = "911 = Doveze Vuz";
constexpr const char* kNoticeTitle = "MA2-Link";
constexpr std::uint16_t kConsolePort = 30000;
constexpr int kStartMs = 90000;  // Wine starts a program slowly the first time in a prefix

template <typename Predicate>
bool Eventually(Predicate p, std::chrono::milliseconds limit = 5000ms) {
    auto end = Clock::now() + limit;
    while (!p()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string Settings() {
    return "[Surfmix]\r\nIP_Address = 127.0.0.1\r\nUser = Administrator\r\nPassword = tepid\r\n"
           "MSC_IN_DEV = In From MIDI Yoke:  2\r\nMSC_OUT_DEV = Out To MIDI Yoke:  1\r\n"
           "FIX_0 = 1\r\n";
}

class WindowsLinkRecoveryTest : public ::testing::Test {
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
        std::string error;
        ASSERT_TRUE(link_->Start(0, &error)) << error;
        ASSERT_TRUE(surface_->Open(*link_, "BCF2000", &error)) << error;
        ASSERT_TRUE(console_->Start(&error)) << error;
        ASSERT_NO_FATAL_FAILURE(Launch());
    }

    static void TearDownTestSuite() {
        delete program_;  // ends a program still running
        if (console_) console_->Stop();
        delete console_;
        delete surface_;
        delete link_;
    }

    static void Launch() {
        delete program_;
        program_ = new Program;
        std::string error;
        ASSERT_TRUE(program_->Start(SURFMIX_PROGRAM, SURFMIX_TEST_DRIVER, Settings(), link_->Port(),
                                    &error))
            << error;
        main_ = wintest::FindWindowOf(program_->Pid(), kMainTitle, kStartMs);
        ASSERT_NE(main_, nullptr) << "main window not found";
        ASSERT_TRUE(Eventually([] { return LinesContaining("Exec 30 At + 0 ") >= 1; }, 20000ms))
            << "the bridge did not set up the console";
    }

    static std::vector<std::string> Lines() { return console_->Telnet().Lines(); }
    static size_t LinesContaining(const std::string& text) {
        auto lines = Lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        });
    }
    static std::vector<std::string> LinesAfterLogin() {
        auto lines = Lines();
        auto login = std::find_if(lines.rbegin(), lines.rend(),
                                  [](const std::string& l) { return l.rfind("Login ", 0) == 0; });
        if (login == lines.rend()) return {};
        return std::vector<std::string>(login.base(), lines.end());
    }

    static void ConsolePageUp() {
        size_t lines = LinesContaining("Exec 30 At + 0");
        int nrpn = surface_->TotalNrpn();
        console_->PageUp();
        ASSERT_TRUE(Eventually([&] { return LinesContaining("Exec 30 At + 0") > lines; }));
        ASSERT_TRUE(Eventually([&] { return surface_->TotalNrpn() >= nrpn + 29; }));
    }

    static int MoveAndReceiveControl(int fader, int raw) {
        size_t before = console_->Midi().Sets().size();
        surface_->MoveFader(fader, raw);
        if (!console_->Midi().WaitForSets(before + 1, 3000)) return -1;
        return console_->Midi().Sets()[before].control;
    }
};

TEST_F(WindowsLinkRecoveryTest, TheConsoleGoesAwayAndTheLinkComesBackSetUp) {
    std::this_thread::sleep_for(250ms);
    ASSERT_NO_FATAL_FAILURE(ConsolePageUp());  // page 2

    console_->Telnet().Stop();  // closes the link and refuses connections for three seconds
    // The closed-connection message, once; the operator answers it, then fixes executor 4 while
    // the console is away.
    EXPECT_TRUE(wintest::AnswerOk(program_->Pid(), kNoticeTitle, 10000))
        << "no closed-connection message";
    wintest::ClickClient(main_, 150, 130);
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

    std::string fixed = "Fix On Executor 1.1.1 ; ";
    for (int n = 2; n <= 15; ++n)
        fixed += std::string(n == 4 ? "Fix On" : "Fix Off") + " Executor 1.1." + std::to_string(n) +
                 " ; ";
    ASSERT_TRUE(Eventually([] { return LinesContaining("Exec 30 At + 0") >= 4; }));
    auto lines = LinesAfterLogin();
    ASSERT_GE(lines.size(), 65u);
    EXPECT_EQ(lines[0], "FaderPage $FADERPAGE");
    EXPECT_EQ(lines[1], fixed);
    EXPECT_EQ(lines[2], "SetUserVar ENC_RES At 1");
    for (int n = 1; n <= 30; ++n)
        EXPECT_EQ(lines[2 + n], "Exec " + std::to_string(n) + " At + 0 ");
    EXPECT_EQ(lines[34], fixed);
    for (int n = 1; n <= 30; ++n)
        EXPECT_EQ(lines[34 + n], "Exec " + std::to_string(n) + " At + 0");
    EXPECT_TRUE(Eventually([] { return console_->Fixed(4); }));

    std::this_thread::sleep_for(250ms);
    ASSERT_NO_FATAL_FAILURE(ConsolePageUp());  // page 3
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(MoveAndReceiveControl(5, 8192), ConsoleModel::ControlFor(3, 6));
}

TEST_F(WindowsLinkRecoveryTest, ClosingTheWindowDuringARetryEndsTheProgramAtOnce) {
    // A console that takes the connection but never shows a prompt: the retry waits for one.
    auto options = console_->Telnet().GetOptions();
    options.silent = true;
    console_->Telnet().SetOptions(options);
    const int connections = console_->Telnet().Connections();
    ASSERT_TRUE(console_->Telnet().CloseConnection());
    EXPECT_TRUE(wintest::AnswerOk(program_->Pid(), kNoticeTitle, 10000));
    ASSERT_TRUE(
        Eventually([&] { return console_->Telnet().Connections() > connections; }, 10000ms));
    std::this_thread::sleep_for(200ms);

    const auto start = Clock::now();
    PostMessageA(main_, WM_CLOSE, 0, 0);
    DWORD code = 1234;
    ASSERT_TRUE(program_->WaitExit(20000, &code)) << "the program did not end";
    const long long ms = MsSince(start);
    std::printf("[ figures ] window closed during a retry to exit: %lld ms\n", ms);
    EXPECT_EQ(code, 0u);
    EXPECT_LT(ms, 5000);  // the shutdown's own waits, not a console time-out
    options.silent = false;
    console_->Telnet().SetOptions(options);
}

TEST_F(WindowsLinkRecoveryTest, ALoginRefusedDuringRecoveryEndsTheRetries) {
    console_->Telnet().ClearRecords();
    ASSERT_NO_FATAL_FAILURE(Launch());
    auto options = console_->Telnet().GetOptions();
    options.password = "changed";
    console_->Telnet().SetOptions(options);
    const int connections = console_->Telnet().Connections();
    ASSERT_TRUE(console_->Telnet().CloseConnection());
    EXPECT_TRUE(wintest::AnswerOk(program_->Pid(), kNoticeTitle, 10000));
    ASSERT_TRUE(
        Eventually([&] { return console_->Telnet().Connections() == connections + 1; }, 10000ms));
    // The next retry would come 4 s after the first: none comes.
    std::this_thread::sleep_for(6000ms);
    EXPECT_EQ(console_->Telnet().Connections(), connections + 1);
    PostMessageA(main_, WM_CLOSE, 0, 0);
    DWORD code = 1234;
    EXPECT_TRUE(program_->WaitExit(20000, &code)) << "the program did not end";
    EXPECT_EQ(code, 0u);
}

}  // namespace
}  // namespace surfmix::sim
