// The shipped Linux program against a console PC whose firewall drops (does not refuse) TCP to
// port 30000: in a network namespace of the test's own, where nftables drops TCP to port 30000
// on loopback. Without a display it says READY at once and a SIGTERM during the first attempt
// and during a retry's ends it within the shutdown's bounds with exit code 0; with a window a
// SIGTERM during the first attempt does too. Needs root (to make the namespace): skipped
// otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linux_bridge.h"

namespace surfmix::sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A stop's bound: the reconnect's stop waits at most 1 s, the dispatcher's at most 0.6 s.
constexpr auto kStopBound = 2500ms;

int RunShell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The first datagram a service manager would get, and when.
class ReadyListener {
  public:
    bool Bind(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        path.copy(at.sun_path, sizeof at.sun_path - 1);
        unlink(path.c_str());
        return fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    }
    ~ReadyListener() {
        if (fd_ >= 0) close(fd_);
    }
    // Waits at most `limit` for READY=1; true when it came.
    bool WaitReady(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        char buf[4096];
        while (Clock::now() < end) {
            timeval tv{0, 50000};
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0 && std::string(buf, static_cast<size_t>(n)).rfind("READY=1", 0) == 0) {
                return true;
            }
        }
        return false;
    }

  private:
    int fd_ = -1;
};

class FirewallTest : public ::testing::Test {
  protected:
    static inline std::string netns_;
    static inline std::string skip_;

    static void SetUpTestSuite() {
        if (geteuid() != 0) {
            skip_ = "not root: cannot make a network namespace of the test's own (ip netns add)";
            return;
        }
        netns_ = "surfmix-fw-" + std::to_string(getpid()) + "-" +
                 std::to_string(Clock::now().time_since_epoch().count() % 1000000);
        if (RunShell("ip netns add " + netns_) != 0) {
            skip_ = "ip netns add failed: no network namespace can be made here";
            netns_.clear();
            return;
        }
        // Loopback up; TCP to port 30000 on loopback dropped, as a console PC's firewall drops
        // it: no answer at all, neither a connection nor a refusal.
        ASSERT_EQ(RunShell("ip -n " + netns_ + " link set lo up"), 0);
        ASSERT_EQ(RunShell("ip netns exec " + netns_ +
                           " nft -f - <<'EOF'\n"
                           "table inet surfmix_firewall {\n"
                           "  chain out {\n"
                           "    type filter hook output priority 0; policy accept;\n"
                           "    oifname \"lo\" ip daddr 127.0.0.1 tcp dport 30000 drop\n"
                           "  }\n"
                           "}\n"
                           "EOF"),
                  0)
            << "nftables (nft) is needed: tools/install-deps.sh installs it";
    }
    static void TearDownTestSuite() {
        if (!netns_.empty()) RunShell("ip netns del " + netns_);
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("surfmix-firewall-" + std::to_string(getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::ofstream ini(dir_ / "Surfmix.ini", std::ios::binary);
        ini << "[Surfmix]\r\nIP_Address = 127.0.0.1\r\nUser = Administrator\r\n"
               "Password = tepid\r\n";
    }
    void TearDown() override {
        for (pid_t* child : {&bridge_, &xvfb_}) {
            if (*child <= 0) continue;
            kill(*child, SIGKILL);
            waitpid(*child, nullptr, 0);
        }
        std::error_code ec;
        if (!HasFailure()) fs::remove_all(dir_, ec);
    }

    // An X server of the test's own inside the namespace: a display's socket of the test's
    // namespace is not reachable from another. Its display number, or empty.
    std::string StartXvfb() {
        const fs::path number = dir_ / "display";
        xvfb_ = fork();
        if (xvfb_ == 0) {
            const int ns = open(("/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
            const int out = open(number.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (out < 0 || null < 0) _exit(127);
            dup2(out, 3);
            dup2(null, STDERR_FILENO);
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten",
                   "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        std::string text;
        Eventually(
            [&] {
                std::ifstream in(number);
                std::getline(in, text);
                return !text.empty();
            },
            10000ms);
        return text.empty() ? text : ":" + text;
    }

    // The shipped program inside the namespace, with or without a display.
    void Launch(bool display) {
        const std::string notify = (dir_ / "notify").string();
        ASSERT_TRUE(ready_.Bind(notify));
        const std::string ns_path = "/run/netns/" + netns_;
        started_ = Clock::now();
        bridge_ = fork();
        if (bridge_ == 0) {
            const int ns = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
            if (chdir(dir_.c_str()) != 0) _exit(127);
            FILE* log = freopen("bridge.log", "a", stdout);
            (void)log;
            dup2(STDOUT_FILENO, STDERR_FILENO);
            for (int fd = 3; fd < 1024; ++fd)
                close(fd);
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            if (display) setenv("DISPLAY", display_.c_str(), 1);
            setenv("NOTIFY_SOCKET", notify.c_str(), 1);
            execl(SURFMIX_PROGRAM, SURFMIX_PROGRAM, static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(bridge_, 0);
    }

    std::string Log() const { return LogTail(dir_, 1 << 16); }
    size_t LogCount(const std::string& text) const {
        const std::string log = Log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }
    long long MsSinceStart() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_)
            .count();
    }

    // SIGTERM now: the program ends within the stop's bound, with exit code 0.
    void SigtermAndExpectCleanExit() {
        const auto sent = Clock::now();
        ASSERT_EQ(kill(bridge_, SIGTERM), 0);
        int status = 0;
        const bool ended = WaitForExit(bridge_, &status, 5000ms);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
        if (!ended) {
            ADD_FAILURE() << "SIGTERM not obeyed within 5 s\n"
                          << Backtraces(bridge_) << "\n"
                          << Log();
            return;
        }
        bridge_ = 0;
        std::printf("[ figures ] SIGTERM to exit during the hanging attempt: %lld ms\n",
                    static_cast<long long>(took));
        EXPECT_LT(took, kStopBound.count()) << Log();
        ASSERT_TRUE(WIFEXITED(status)) << Log();
        EXPECT_EQ(WEXITSTATUS(status), 0) << Log();
    }

    fs::path dir_;
    pid_t bridge_ = 0;
    pid_t xvfb_ = 0;
    std::string display_;
    Clock::time_point started_;
    ReadyListener ready_;
};

TEST_F(FirewallTest, WithoutADisplayReadyAtOnceAndASigtermInTheFirstAttemptIsObeyed) {
    ASSERT_NO_FATAL_FAILURE(Launch(false));
    ASSERT_TRUE(ready_.WaitReady(3000ms)) << "no READY within 3 s\n" << Log();
    std::printf("[ figures ] start to READY with the console's port dropped: %lld ms\n",
                MsSinceStart());
    ASSERT_TRUE(Eventually([&] {
        return LogCount("console link: connecting in the background") == 1;
    })) << Log();
    // 3 s into the first attempt, which waits 5 s for an answer that never comes.
    std::this_thread::sleep_for(3000ms - std::chrono::milliseconds(MsSinceStart()));
    ASSERT_EQ(LogCount("not linked at start-up"), 0u) << "the attempt did not hang\n" << Log();
    ASSERT_NO_FATAL_FAILURE(SigtermAndExpectCleanExit());
}

TEST_F(FirewallTest, WithoutADisplayASigtermDuringARetryIsObeyed) {
    ASSERT_NO_FATAL_FAILURE(Launch(false));
    ASSERT_TRUE(ready_.WaitReady(3000ms)) << Log();
    // The first attempt gives up after 5 s; the retry comes 2 s later and hangs the same way.
    ASSERT_TRUE(Eventually([&] { return LogCount("console link: retrying") == 1; }, 15000ms))
        << Log();
    std::this_thread::sleep_for(1000ms);
    ASSERT_EQ(LogCount("console link: retrying"), 1u) << Log();
    ASSERT_NO_FATAL_FAILURE(SigtermAndExpectCleanExit());
}

TEST_F(FirewallTest, WithAWindowASigtermInTheFirstAttemptIsObeyed) {
    display_ = StartXvfb();
    if (display_.empty()) GTEST_SKIP() << "no X server (Xvfb) could be started in the namespace";
    // Its MIDI devices are there, so no device dialog comes before the link.
    SurfaceSim surface;
    ConsoleModelOptions options;
    options.telnet_port = 0;  // its command line is unreachable anyway
    ConsoleModel console(options);
    std::string error;
    ASSERT_TRUE(surface.Open("BCF2000", &error)) << error;
    ASSERT_TRUE(console.Start(&error)) << error;
    {
        std::ofstream ini(dir_ / "Surfmix.ini", std::ios::binary | std::ios::app);
        ini << "MSC_IN_DEV = In From MIDI Yoke:  2\r\nMSC_OUT_DEV = Out To MIDI Yoke:  1\r\n";
    }
    ASSERT_NO_FATAL_FAILURE(Launch(true));
    // The link's window shows "Connecting..." while the connect hangs: with a window READY
    // comes only once the link is settled and the main window is up.
    EXPECT_FALSE(ready_.WaitReady(2500ms)) << "the start-up did not wait for the link\n" << Log();
    ASSERT_EQ(waitpid(bridge_, nullptr, WNOHANG), 0) << Log();
    ASSERT_NO_FATAL_FAILURE(SigtermAndExpectCleanExit());
    console.Stop();
}

}  // namespace
}  // namespace surfmix::sim
