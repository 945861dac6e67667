// The shipped Linux program started without a display, as a service starts it: no window and
// nobody to ask. It waits for a surface that is not there, bridges once it appears, follows a
// console (its command line and its MIDI ports) that appears later, tells a service manager
// through a notification socket of the test's own, and ends with 0 on SIGTERM. One program run,
// in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linux_bridge.h"

namespace surfmix::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the program tells the service manager: each datagram with the time it came.
class NotifyListener {
  public:
    bool Bind(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        path.copy(at.sun_path, sizeof at.sun_path - 1);
        unlink(path.c_str());
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return false;
        timeval tv{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        reader_ = std::thread([this] {
            char buf[4096];
            while (!stop_.load()) {
                const ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) continue;
                std::lock_guard<std::mutex> hold(mutex_);
                got_.push_back({std::string(buf, static_cast<size_t>(n)), Clock::now()});
            }
        });
        return true;
    }
    ~NotifyListener() {
        stop_.store(true);
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }
    struct Datagram {
        std::string text;
        Clock::time_point at;
    };
    std::vector<Datagram> Got() {
        std::lock_guard<std::mutex> hold(mutex_);
        return got_;
    }
    // The messages other than the watchdog's, in order.
    std::vector<std::string> Said() {
        std::vector<std::string> said;
        for (const auto& d : Got())
            if (d.text != "WATCHDOG=1") said.push_back(d.text);
        return said;
    }
    bool Heard(const std::string& text) {
        for (const auto& s : Said())
            if (s == text) return true;
        return false;
    }

  private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::vector<Datagram> got_;
};

class HeadlessTest : public BridgeSuite {
  protected:
    static inline NotifyListener* notify_ = nullptr;

    static void SetUpTestSuite() {
        dir_ = std::filesystem::temp_directory_path() /
               ("surfmix-headless-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        std::ofstream ini(dir_ / "Surfmix.ini", std::ios::binary);
        ini << "[Surfmix]\r\nIP_Address = 127.0.0.1\r\nUser = Administrator\r\n"
               "Password = tepid\r\nMSC_IN_DEV = In From MIDI Yoke:  2\r\n"
               "MSC_OUT_DEV = Out To MIDI Yoke:  1\r\nFIX_0 = 1\r\nFIX_2 = 1\r\n";
        ini.close();
        notify_ = new NotifyListener;
        const std::string socket_path = (dir_ / "notify").string();
        ASSERT_TRUE(notify_->Bind(socket_path));
        // Neither the surface nor the console is there yet.
        bridge_ = fork();
        if (bridge_ == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(127);
            FILE* log = freopen("bridge.log", "a", stdout);
            (void)log;
            dup2(STDOUT_FILENO, STDERR_FILENO);
            for (int fd = 3; fd < 1024; ++fd)
                close(fd);
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
            setenv("WATCHDOG_USEC", "1000000", 1);  // a ping every half second
            execl(SURFMIX_PROGRAM, SURFMIX_PROGRAM, static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(bridge_, 0);
    }

    static void TearDownTestSuite() {
        EndSuite();
        delete notify_;
        notify_ = nullptr;
    }

    static std::string Log() { return LogTail(dir_, 1 << 20); }
};

TEST_F(HeadlessTest, WaitsForItsDevicesBridgesThemAndEndsWithZeroOnSigterm) {
    // Without a surface and a console: running, without a window, saying what it waits for.
    ASSERT_TRUE(Eventually(
        [] {
            return notify_->Heard(
                "READY=1\nSTATUS=waiting for the surface, console retrying, "
                "page 1");
        },
        20000ms))
        << Log();
    EXPECT_EQ(LogCount("running without a window"), 1u);
    EXPECT_EQ(LogCount("surface in: waiting for a device named BCF2000"), 1u);
    EXPECT_EQ(LogCount("surface out: waiting for a device named BCF2000"), 1u);
    EXPECT_EQ(LogCount("console in: waiting for 'In From MIDI Yoke:  2'"), 1u);
    EXPECT_EQ(LogCount("console out: waiting for 'Out To MIDI Yoke:  1'"), 1u);
    // The link is made in the background: nothing asked, the failure said once.
    EXPECT_EQ(LogCount("(no window: answered No)"), 0u);
    EXPECT_EQ(LogCount("console link: connecting in the background"), 1u);
    EXPECT_TRUE(Eventually([] {
        return LogCount("console link: not linked at start-up; retrying in the background") == 1;
    })) << Log();

    // The watchdog goes at its interval while the bridge waits.
    std::this_thread::sleep_for(2200ms);
    std::vector<Clock::time_point> pings;
    for (const auto& d : notify_->Got())
        if (d.text == "WATCHDOG=1") pings.push_back(d.at);
    ASSERT_GE(pings.size(), 3u);
    for (size_t i = 1; i < pings.size(); ++i) {
        const auto gap =
            std::chrono::duration_cast<std::chrono::milliseconds>(pings[i] - pings[i - 1]);
        EXPECT_GE(gap.count(), 450);
        EXPECT_LE(gap.count(), 1000);  // within the watchdog time
    }

    // The surface is plugged in: found by its name and opened.
    surface_ = new SurfaceSim;
    std::string error;
    ASSERT_TRUE(surface_->Open("BCF2000", &error)) << error;
    ASSERT_TRUE(
        Eventually([] { return LogCount("MIDI: surface out found (BCF2000") == 1; }, 10000ms))
        << Log();
    EXPECT_EQ(LogCount("MIDI: surface in found (BCF2000"), 1u);
    ASSERT_TRUE(Eventually([] {
        return notify_->Heard("STATUS=surface present, console retrying, page 1");
    })) << Log();

    // The console comes: its MIDI ports by the stored names, its command line retried.
    console_ = new ConsoleModel(ConsoleModelOptions{});
    ASSERT_TRUE(console_->Start(&error)) << error;
    ASSERT_NO_FATAL_FAILURE(WaitForSetUp());
    ASSERT_TRUE(Eventually(
        [] { return LogCount("MIDI: console out found (Out To MIDI Yoke:  1") == 1; }, 10000ms))
        << Log();
    EXPECT_EQ(LogCount("MIDI: console in found (In From MIDI Yoke:  2"), 1u);
    ASSERT_TRUE(Eventually([] {
        return notify_->Heard("STATUS=surface present, console linked, page 1");
    })) << Log();
    // The fixed executors are the settings file's.
    EXPECT_GE(LinesContaining(FixedLine({1, 3})), 1u);

    // Every road: a page change followed, fader moves both ways.
    ASSERT_NO_FATAL_FAILURE(GoToPageTwoAndMove());
    ExpectMovesBothWays();
    ASSERT_TRUE(Eventually([] {
        return notify_->Heard("STATUS=surface present, console linked, page 2");
    })) << Log();

    // The status lines came in this order, READY first.
    const auto said = notify_->Said();
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.front().rfind("READY=1\n", 0), 0u);

    ASSERT_NO_FATAL_FAILURE(SigtermAndExpectCleanExit());
    EXPECT_TRUE(notify_->Heard("STOPPING=1\nSTATUS=stopping"));
}

}  // namespace
}  // namespace surfmix::sim
