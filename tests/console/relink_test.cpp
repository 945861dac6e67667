// The console link coming back by itself, against the console simulator on loopback: the pause
// between retries, what the console is sent once the link is back, a console that is away for a
// while, a login refused meanwhile, and a stop in the middle of a retry.
#include "console/relink.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/exchange.h"
#include "console/link.h"
#include "console/listener.h"
#include "console/socket.h"
#include "console_fixture.h"
#include "core/state.h"
#include "core/trace.h"
#include "hanging_connect.h"
#include "tools/sim/console_sim.h"
#include "translate/event_queue.h"
#include "ui/ui_script.h"

namespace surfmix {
namespace {

using sim::ConsoleSim;
using testing::Clock;
using testing::MsSince;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The pauses between retries, shortened a hundredfold: 20 ms, 40 ms, 80 ms, then 100 ms.
constexpr double kFast = 0.01;

TEST(RetryDelayTest, StartsAtTwoSecondsAndBacksOffToTen) {
    const struct {
        int failed;
        std::int32_t ms;
    } cases[] = {{0, 2000}, {1, 4000}, {2, 8000}, {3, 10000}, {4, 10000}, {1000000, 10000}};
    for (const auto& c : cases)
        EXPECT_EQ(RetryDelayMs(c.failed), c.ms) << c.failed;
}

TEST(CommandsAfterRelinkTest, SetUpThenTheFixedExecutorsAsTheyStand) {
    const std::vector<std::string> commands = CommandsAfterRelink("FIXED");
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_EQ(commands[0], "FaderPage $FADERPAGE");
    EXPECT_EQ(commands[1], "FIXED");
    EXPECT_EQ(commands[2], "SetUserVar ENC_RES At 1");
    EXPECT_EQ(commands[3], ExecutorSetupText());
    EXPECT_EQ(commands[4], "FIXED");
}

#ifdef __linux__
// A console that dies without closing is found by the probes within the time the operator is
// told; the system accepted every value.
TEST(KeepAliveTest, ADeadConsoleIsFoundWithinTenSeconds) {
    net::SocketApi& api = net::PlatformSockets();
    const net::Handle h = api.OpenTcp();
    ASSERT_NE(h, 0u);
    ASSERT_EQ(api.SetOption(h, net::Option::KeepAlive), 0);
    const int fd = static_cast<int>(h) - 1;
    auto get = [fd](int level, int name) {
        int value = -1;
        socklen_t length = sizeof value;
        getsockopt(fd, level, name, &value, &length);
        return value;
    };
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
    const int found_ms = 1000 * (get(IPPROTO_TCP, TCP_KEEPIDLE) +
                                 get(IPPROTO_TCP, TCP_KEEPINTVL) * get(IPPROTO_TCP, TCP_KEEPCNT));
    EXPECT_GT(found_ms, 0);
    EXPECT_LE(found_ms, net::kKeepAliveDeadMs);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_USER_TIMEOUT), net::kKeepAliveDeadMs);
    api.Close(h);
}
#endif

class RelinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetSharedState();
        ResetEventQueue();
        ui::SetUi(&toolkit);
        ResetConsoleLink();
        SetLinkPause([](int) {});
        SetTraceSink([this](const std::string& line) {
            std::lock_guard<std::mutex> hold(trace_mutex);
            trace.push_back(line);
        });
        ASSERT_TRUE(console.Start());
        SetConsolePort(console.Port());
        StoreLinkParameters("127.0.0.1", "administrator", "admin");
        SetRetryScaleForTest(kFast);
    }
    void TearDown() override {
        ResetConsoleLink();
        console.Stop();
        SetTraceSink(nullptr);
        SetLinkPause(nullptr);
        ResetEventQueue();
        ui::SetUi(nullptr);
    }

    // Logged in, set up, and the reconnect watching.
    void LinkUpAndWatched() {
        ASSERT_EQ(EstablishLink(), 1);
        InitialiseConsole();
        StartLinkRecovery(true);
        console.ClearRecords();
    }

    template <typename Predicate>
    static bool WaitFor(Predicate p, int ms = 3000) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!p()) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // Queued records with LinkBack set; the queue is left empty.
    static int TakeLinkBacks() {
        std::lock_guard<std::recursive_mutex> hold(QueueLock);
        const int n =
            static_cast<int>(std::count_if(EventQueue.begin(), EventQueue.end(),
                                           [](const ControlEvent& e) { return e.LinkBack; }));
        EventQueue.clear();
        return n;
    }
    bool LinkBackPosted() {
        return WaitFor([] {
            std::lock_guard<std::recursive_mutex> hold(QueueLock);
            return std::any_of(EventQueue.begin(), EventQueue.end(),
                               [](const ControlEvent& e) { return e.LinkBack != 0; });
        });
    }

    std::vector<std::string> TraceLines() {
        std::lock_guard<std::mutex> hold(trace_mutex);
        return trace;
    }
    int TraceCount(const std::string& part) {
        auto lines = TraceLines();
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.find(part) != std::string::npos;
        }));
    }

    // The command lines the console received after the login of the newest connection.
    std::vector<std::string> LinesAfterLogin() {
        auto lines = console.Lines();
        auto login = std::find_if(lines.rbegin(), lines.rend(),
                                  [](const std::string& l) { return l.rfind("Login ", 0) == 0; });
        if (login == lines.rend()) return {};
        return std::vector<std::string>(login.base(), lines.end());
    }

    ui::ScriptedToolkit toolkit;
    ConsoleSim console;
    std::mutex trace_mutex;
    std::vector<std::string> trace;
};

// The 30 "Exec n At + 0 " lines of the set-up arrive as lines of their own, then an empty one.
std::vector<std::string> ExpectedLines(const std::string& fixed_at_setup,
                                       const std::string& fixed_now) {
    std::vector<std::string> lines = {"FaderPage $FADERPAGE", fixed_at_setup,
                                      "SetUserVar ENC_RES At 1"};
    for (int n = 1; n <= 30; ++n)
        lines.push_back("Exec " + std::to_string(n) + " At + 0 ");
    lines.push_back("");
    lines.push_back(fixed_now);
    return lines;
}

TEST_F(RelinkTest, AClosedLinkComesBackSetUpAndFollowsPagesAgain) {
    ASSERT_NO_FATAL_FAILURE(LinkUpAndWatched());
    Store(FixFlags[0], 1);  // ticked while the link was up; the console keeps it
    ASSERT_TRUE(console.CloseConnection());
    ASSERT_TRUE(WaitFor([] { return Load(SocketState.SocketConnected) == 0; }));
    // Ticked while the link is down: the command fails at once, the flag stays for later.
    Store(FixFlags[3], 1);
    const auto start = Clock::now();
    EXPECT_EQ(SendConsoleCommand("Fix On Executor 1.1.4 ; ", nullptr, 5000), 0);
    EXPECT_LT(MsSince(start), 200);

    ASSERT_TRUE(console.WaitForConnections(2, 3000));
    ASSERT_TRUE(LinkBackPosted());
    const std::string fixed = FixedExecutorText();
    EXPECT_NE(fixed.find("Fix On Executor 1.1.4 ; "), std::string::npos);
    // The last lines may still be on their way: an exchange can end on an earlier reply's prompt.
    WaitFor([&] { return LinesAfterLogin().size() >= ExpectedLines(fixed, fixed).size(); });
    EXPECT_EQ(LinesAfterLogin(), ExpectedLines(fixed, fixed));
    EXPECT_EQ(console.Lines().front(), "Login \"administrator\" \"admin\"");
    EXPECT_TRUE(IsLinkUp());
    EXPECT_EQ(Load(SocketState.SocketConnected), 1);

    // Once per loss, and said in the trace without the password.
    EXPECT_TRUE(EndCloseNotice(1000));
    EXPECT_EQ(toolkit.Messages().size(), 1u);
    EXPECT_EQ(TraceCount("console link: lost (closed by the console)"), 1);
    EXPECT_EQ(TraceCount("console link: linked again"), 1);
    for (const auto& line : TraceLines())
        EXPECT_EQ(line.find("admin\""), std::string::npos) << line;

    // The listener follows pages again, and commands work. (The echo of the last set-up command
    // reaches the listener, which ignores it as its own; page text after it is followed.)
    EXPECT_TRUE(WaitFor([] { return ConsoleListenerRunning(); }));
    std::this_thread::sleep_for(200ms);
    TakeLinkBacks();
    ASSERT_TRUE(console.Broadcast("Executing : Page 6\r\n"));
    ASSERT_TRUE(WaitFor([] {
        std::lock_guard<std::recursive_mutex> hold(QueueLock);
        return !EventQueue.empty();
    }));
    EXPECT_EQ(testing::TakeNewPages(), std::vector<int>{6});
    EXPECT_EQ(SendConsoleCommand("Page 3", nullptr, 2000), 1);

    // A second loss is handled the same way.
    ASSERT_TRUE(console.CloseConnection());
    ASSERT_TRUE(console.WaitForConnections(3, 3000));
    EXPECT_TRUE(LinkBackPosted());
    EXPECT_EQ(TraceCount("console link: linked again"), 2);
}

// A console that comes back names its page in its answer to the set-up, and a page is pressed
// during the set-up: the link's return carries the named page, the press follows it, in order,
// and nothing was posted before (a page seen before the loss is not resent from the store).
TEST_F(RelinkTest, TheLinksReturnCarriesThePageTheConsoleNames) {
    ASSERT_NO_FATAL_FAILURE(LinkUpAndWatched());
    console.SetEchoHook([](const std::string& line) {
        return line == "FaderPage $FADERPAGE" ? "FaderPage 7"s : ""s;
    });
    console.SetCommandHook([](const std::string& line) {
        return line == "SetUserVar ENC_RES At 1" ? "Executing : FaderPage +\r\n"s : ""s;
    });
    ASSERT_TRUE(console.CloseConnection());
    ASSERT_TRUE(console.WaitForConnections(2, 3000));
    ASSERT_TRUE(LinkBackPosted());
    std::vector<ControlEvent> records;
    {
        std::lock_guard<std::recursive_mutex> hold(QueueLock);
        records.assign(EventQueue.begin(), EventQueue.end());
        EventQueue.clear();
    }
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].LinkBack, 1);
    EXPECT_EQ(records[0].NewPage, 7);
    EXPECT_EQ(records[1].LinkBack, 0);
    EXPECT_EQ(records[1].PageStep, 1);
}

TEST_F(RelinkTest, AConsoleAwayForAWhileIsRetriedUntilItListensAgain) {
    ASSERT_NO_FATAL_FAILURE(LinkUpAndWatched());
    const std::uint16_t port = console.Port();
    console.Stop();  // closes the connection and refuses new ones
    ASSERT_TRUE(WaitFor([] { return Load(SocketState.SocketConnected) == 0; }));
    // 20 + 40 + 80 + 100 ms of pauses: several retries fail meanwhile.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(Load(SocketState.SocketConnected), 0);
    ASSERT_TRUE(console.Start(port));
    ASSERT_TRUE(LinkBackPosted());
    // Each retry is one line; the trace writes a run of them as one line and a count.
    EXPECT_EQ(TraceCount("console link: retrying"), 2);
    EXPECT_EQ(TraceCount("console link: retrying (repeated"), 1);
    EXPECT_TRUE(WaitFor([&] { return LinesAfterLogin().size() == ExpectedLines("", "").size(); }));
}

TEST_F(RelinkTest, ARefusedLoginEndsTheRetries) {
    ASSERT_NO_FATAL_FAILURE(LinkUpAndWatched());
    ConsoleSim::Options options = console.GetOptions();
    options.password = "changed";
    console.SetOptions(options);
    ASSERT_TRUE(console.CloseConnection());
    ASSERT_TRUE(WaitFor([] { return LinkRecoveryGaveUp(); }));
    const int connections = console.Connections();
    std::this_thread::sleep_for(300ms);  // three retries' worth of pauses
    EXPECT_EQ(console.Connections(), connections);
    EXPECT_EQ(TraceCount("console link: login refused"), 1);
    EXPECT_EQ(Load(SocketState.SocketConnected), 0);
    EXPECT_EQ(TakeLinkBacks(), 0);
    // Unsafe settings are refused without a connection.
    EXPECT_EQ(StoreLinkParameters("127.0.0.1", "administrator", "x\" ; Shutdown"), 1);
    EXPECT_EQ(TryRelink(), RelinkOutcome::Refused);
    EXPECT_EQ(console.Connections(), connections);
}

// Where nobody can mend the settings, a refused login is tried again at its slow pace, said
// once while it stays refused, and links once the console accepts it.
TEST_F(RelinkTest, ARefusedLoginIsRetriedSlowlyWhenAskedAndSaidOnce) {
    ASSERT_NO_FATAL_FAILURE(LinkUpAndWatched());
    SetRefusedLoginRetryMs(5000);  // 50 ms at the tests' pace
    ConsoleSim::Options options = console.GetOptions();
    options.password = "changed";
    console.SetOptions(options);
    const int before = console.Connections();
    ASSERT_TRUE(console.CloseConnection());
    ASSERT_TRUE(WaitFor([&] { return console.Connections() >= before + 4; }));
    EXPECT_FALSE(LinkRecoveryGaveUp());
    EXPECT_EQ(TraceCount("console link: login refused; trying again every 5 s"), 1);
    EXPECT_EQ(TraceCount("console link: retrying"), 1) << "said again while it stays refused";
    // Slow: nowhere near a retry per fast pause (a few ms here).
    const int connections = console.Connections();
    std::this_thread::sleep_for(120ms);
    EXPECT_LE(console.Connections() - connections, 3);

    options.password = "admin";
    console.SetOptions(options);
    ASSERT_TRUE(LinkBackPosted());
    EXPECT_TRUE(IsLinkUp());
    EXPECT_EQ(TraceCount("console link: linked again"), 1);
    SetRefusedLoginRetryMs(0);
}

TEST_F(RelinkTest, ALinkNotReachedAtStartUpIsTriedInTheBackground) {
    const std::uint16_t port = console.Port();
    console.Stop();
    StartLinkRecovery(false);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(IsLinkUp());
    ASSERT_TRUE(console.Start(port));
    ASSERT_TRUE(LinkBackPosted());
    EXPECT_TRUE(IsLinkUp());
    // The listener is started just after LinkBack is posted.
    EXPECT_TRUE(WaitFor([] { return ConsoleListenerRunning(); }));
    EXPECT_EQ(TraceCount("not linked at start-up"), 1);
}

// A stop ends the thread at once whether it is pausing, connecting or waiting for a prompt.
TEST_F(RelinkTest, AStopEndsARetryAtOnce) {
    SetRetryScaleForTest(1.0);
    const std::uint16_t port = console.Port();
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "waiting for a prompt" : "pausing");
        ConsoleSim::Options options = console.GetOptions();
        options.silent = silent;
        console.SetOptions(options);
        console.Stop();
        if (silent) {
            ASSERT_TRUE(console.Start(port));
            SetRetryScaleForTest(0.001);
        }
        const int connections = console.Connections();
        StartLinkRecovery(false);
        if (silent) {
            ASSERT_TRUE(console.WaitForConnections(connections + 1, 2000));
        }
        std::this_thread::sleep_for(50ms);
        const auto start = Clock::now();
        EXPECT_TRUE(StopLinkRecovery(1000));
        EXPECT_LT(MsSince(start), net::kWakeBoundMs + 100);
        EXPECT_FALSE(ConsoleExchangesAborted());  // ended by its own wake, not by the release
        ResetLinkRecovery();
    }
}

// The platform's sockets, but the first background connect hangs, deaf to its wake, until the
// test lets it go: a system call that does not return.
class StuckConnect : public test::ForwardingSockets {
  public:
    void CloseWake(net::Handle w) override {
        api_.CloseWake(w);
        // Said once it is done: the thread that closes it touches the sockets no more.
        if (w == stuck_wake_.load()) stuck_wake_closed_ = true;
    }
    int ConnectOrWake(net::Handle s, std::uint32_t a, std::uint16_t p, net::Handle w,
                      int ms) override {
        std::unique_lock<std::mutex> hold(mutex_);
        if (!hung_) {
            hung_ = true;
            stuck_wake_ = w;
            changed_.notify_all();
            changed_.wait(hold, [this] { return released_; });
            return -1;
        }
        hold.unlock();
        return api_.ConnectOrWake(s, a, p, w, ms);
    }

    bool WaitUntilHung() {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, 3s, [this] { return hung_; });
    }
    void Release() {
        std::lock_guard<std::mutex> hold(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // The wake of the thread that hung has been closed.
    bool StuckWakeClosed() const { return stuck_wake_closed_.load(); }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool hung_ = false;
    bool released_ = false;
    std::atomic<net::Handle> stuck_wake_{0};
    std::atomic<bool> stuck_wake_closed_{false};
};

// A reconnect stuck where no stop reaches it is left behind: the stop returns in its time and
// says so, a new start runs a thread of its own that links, and the old one, once free, ends
// alone without touching the link and closes its own wake.
TEST_F(RelinkTest, AReconnectStuckPastItsStopIsLeftBehindAndEndsAlone) {
    // Outlives the test: a thread left behind by a failed check may still be inside it.
    static StuckConnect sockets;
    net::SetSockets(&sockets);
    struct Restore {
        ~Restore() {
            sockets.Release();
            net::SetSockets(nullptr);
        }
    } restore;
    StartLinkRecovery(false);
    ASSERT_TRUE(sockets.WaitUntilHung());

    const auto start = Clock::now();
    EXPECT_FALSE(StopLinkRecovery(200));
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(TraceCount("the reconnect did not end in time"), 1);

    // A new start, after the abort the stop gave is taken back.
    ResetConsoleLink();
    SetConsolePort(console.Port());
    StoreLinkParameters("127.0.0.1", "administrator", "admin");
    SetRetryScaleForTest(kFast);
    StartLinkRecovery(false);
    ASSERT_TRUE(LinkBackPosted());
    EXPECT_TRUE(IsLinkUp());
    const int connections = console.Connections();

    sockets.Release();
    EXPECT_TRUE(WaitFor([&] { return sockets.StuckWakeClosed(); }))
        << "the thread left behind did not close its wake";
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(IsLinkUp()) << "the thread left behind touched the link";
    EXPECT_EQ(console.Connections(), connections);
    EXPECT_TRUE(StopLinkRecovery(1000));
}

// A console whose firewall drops the connection, at a start with a window: a stop ends the
// attempt at once, in its connect or in its handshake, and nothing asks to try again.
TEST_F(RelinkTest, AStopEndsTheFirstAttemptInItsConnectOrItsHandshake) {
    for (const bool in_connect : {true, false}) {
        SCOPED_TRACE(in_connect ? "connect" : "handshake");
        static test::HangingConnect firewall;  // outlives a thread a failed check leaves
        if (in_connect) net::SetSockets(&firewall);
        auto options = console.GetOptions();
        options.silent = !in_connect;  // connected, but no prompt ever comes
        console.SetOptions(options);
        toolkit.default_yes_no = ui::Answer::Yes;  // an operator who would try again and again
        ConsoleAddress = "127.0.0.1";
        ConsoleUser = "administrator";
        ConsolePassword = "admin";
        std::atomic<bool> ended{false};
        std::thread attempt([&] {
            StartConsoleLink();
            ended = true;
        });
        if (in_connect) {
            ASSERT_TRUE(firewall.WaitUntilHanging());
        } else {
            ASSERT_TRUE(console.WaitForConnections(1, 3000));
        }
        std::this_thread::sleep_for(100ms);
        const auto start = Clock::now();
        StopLinkAttempt();
        const bool in_time = WaitFor([&] { return ended.load(); }, 1000);
        EXPECT_TRUE(in_time) << "the attempt went on after the stop";
        if (!in_time) {
            firewall.Release();  // a plain connect: let it fail so the test can end
            StopLinkAttempt();
        }
        attempt.join();
        EXPECT_LT(MsSince(start), 1000);
        EXPECT_FALSE(IsLinkUp());
        EXPECT_TRUE(toolkit.Messages().empty()) << toolkit.Messages()[0].text;
        net::SetSockets(nullptr);
        ResetConsoleLink();
        SetConsolePort(console.Port());
        StoreLinkParameters("127.0.0.1", "administrator", "admin");
        options.silent = false;
        console.SetOptions(options);
    }
    ConsoleAddress.clear();
    ConsoleUser.clear();
    ConsolePassword.clear();
}

// Without a display the first attempt is the reconnect thread's: made at once, stopped at once
// while its connect hangs, and linked and set up like a reconnect when the console answers.
TEST_F(RelinkTest, WithoutADisplayTheFirstAttemptIsMadeInTheBackground) {
    static test::HangingConnect firewall;
    net::SetSockets(&firewall);
    StartLinkInBackground();
    ASSERT_TRUE(firewall.WaitUntilHanging(500ms)) << "the first attempt waited for a retry";
    auto start = Clock::now();
    EXPECT_TRUE(StopLinkRecovery(1000));
    EXPECT_LT(MsSince(start), net::kWakeBoundMs + 100);
    net::SetSockets(nullptr);
    ResetLinkRecovery();
    EXPECT_EQ(TraceCount("console link: connecting in the background"), 1);
    EXPECT_EQ(TraceCount("console link: retrying"), 0);

    SetRetryScaleForTest(kFast);
    start = Clock::now();
    StartLinkInBackground();
    ASSERT_TRUE(LinkBackPosted());
    EXPECT_TRUE(IsLinkUp());
    EXPECT_EQ(TraceCount("console link: linked"), 1);
    EXPECT_EQ(TraceCount("console link: retrying"), 0);
    const auto expected = ExpectedLines(FixedExecutorText(), FixedExecutorText());
    WaitFor([&] { return LinesAfterLogin().size() >= expected.size(); });
    EXPECT_EQ(LinesAfterLogin(), expected);
    EXPECT_TRUE(StopLinkRecovery(1000));
}

}  // namespace
}  // namespace surfmix
