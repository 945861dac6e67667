// What the bridge tells a service manager: the messages as built, and as a datagram socket of the
// test's own receives them from the notifier (order, status changes, the watchdog's pace, no
// ping while the dispatcher is stuck, nothing without NOTIFY_SOCKET).
#include "app/service_notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "console/link.h"
#include "console/socket.h"
#include "core/clock.h"
#include "core/state.h"
#include "drivers/core_progress.h"
#include "midi/ports.h"
#include "translate/dispatcher.h"
#include "translate/event_queue.h"

namespace surfmix {
namespace {

TEST(ServiceMessages, StatusAndReadyTexts) {
    struct Case {
        ServiceStatus status;
        const char* text;
    };
    const Case cases[] = {
        {{false, false, 1}, "STATUS=waiting for the surface, console retrying, page 1"},
        {{true, false, 1}, "STATUS=surface present, console retrying, page 1"},
        {{false, true, 999}, "STATUS=waiting for the surface, console linked, page 999"},
        {{true, true, 3}, "STATUS=surface present, console linked, page 3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatusMessage(c.status), c.text);
    EXPECT_EQ(ReadyMessage({true, false, 2}),
              "READY=1\nSTATUS=surface present, console retrying, page 2");
}

TEST(ServiceMessages, NotifySocketAddress) {
    const std::string long_path = "/" + std::string(107, 'a');
    struct Case {
        const char* value;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"run/notify", std::nullopt},  // relative: not the manager's
        {"@", std::nullopt},
        {"/run/systemd/notify", std::string("/run/systemd/notify")},
        {"@sd-notify", std::string("\0sd-notify", 10)},
        {long_path.c_str(), std::nullopt},  // no room for its NUL
    };
    for (const Case& c : cases)
        EXPECT_EQ(NotifySocketAddress(c.value), c.address) << (c.value ? c.value : "(unset)");
}

TEST(ServiceMessages, WatchdogPingsAtHalfTheIntervalForThisProcessOnly) {
    struct Case {
        const char* usec;
        const char* pid;
        std::optional<std::uint32_t> ms;
    };
    const Case cases[] = {
        {nullptr, nullptr, std::nullopt},
        {"", nullptr, std::nullopt},
        {"0", nullptr, std::nullopt},
        {"-30000000", nullptr, std::nullopt},
        {"30s", nullptr, std::nullopt},
        {"30000000", nullptr, 15000u},
        {"1500", nullptr, 1u},  // never 0: a ping on every pass at worst
        {"30000000", "", 15000u},
        {"30000000", "42", 15000u},
        {"30000000", "43", std::nullopt},  // meant for another process
        {"30000000", "4x", std::nullopt},
        {"99999999999999", nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WatchdogPingMs(c.usec, c.pid, 42), c.ms)
            << (c.usec ? c.usec : "(unset)") << " / " << (c.pid ? c.pid : "(unset)");
    }
}

#ifndef _WIN32

// Time moves only when the test says.
std::atomic<std::uint32_t> g_now{1000};
std::uint32_t TestTicks() {
    return g_now.load();
}

// A console command that does not come back until released: the dispatcher stuck in a drain.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool open = true;
};
Gate g_gate;

std::uint8_t StuckSender(const std::string&, std::int32_t) {
    std::unique_lock<std::mutex> hold(g_gate.mutex);
    g_gate.entered = true;
    g_gate.cv.notify_all();
    g_gate.cv.wait(hold, [] { return g_gate.open; });
    return 1;
}

class NotifyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = (std::filesystem::temp_directory_path() /
                 ("surfmix-notify-" + std::to_string(getpid())))
                    .string();
        unlink(path_.c_str());
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        path_.copy(at.sun_path, sizeof at.sun_path - 1);
        ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        setenv("NOTIFY_SOCKET", path_.c_str(), 1);
        setenv("WATCHDOG_USEC", "200000", 1);  // a ping every 100 ms
        unsetenv("WATCHDOG_PID");

        SetTickSource(&TestTicks);
        ResetSharedState();
        ResetEventQueue();
        ResetDispatcherState();
        midi::ResetPortState();
        ResetServiceNotify();
        LinkUp.store(0);
        SocketState.SocketConnected.store(0);
        {
            std::lock_guard<std::mutex> hold(g_gate.mutex);
            g_gate.entered = false;
            g_gate.open = true;
        }
        SetConsoleCommandSender(&StuckSender);
        dispatcher_ = std::thread([] { DispatcherThread(0); });
    }

    void TearDown() override {
        {
            std::lock_guard<std::mutex> hold(g_gate.mutex);
            g_gate.open = true;
            g_gate.cv.notify_all();
        }
        Store(StopRequested, 1u);
        QueueSignal.Release();
        dispatcher_.join();
        ResetServiceNotify();
        ResetEventQueue();
        ResetDispatcherState();
        midi::ResetPortState();
        LinkUp.store(0);
        SocketState.SocketConnected.store(0);
        SetTickSource(nullptr);
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        close(fd_);
        unlink(path_.c_str());
    }

    // Every datagram received so far, in order.
    std::vector<std::string> Take() {
        std::vector<std::string> got;
        char buf[1024];
        for (;;) {
            const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) return got;
            got.emplace_back(buf, static_cast<std::size_t>(n));
        }
    }

    // Moves time on by ms and runs a pass, after the dispatcher has handled what it can.
    void PassAfter(std::uint32_t ms) {
        if (!stuck_) WaitIdle();
        g_now.fetch_add(ms);
        ServiceNotifyPass();
    }

    // The dispatcher has handled every record posted (bounded: a stuck one never does).
    static void WaitIdle() {
        for (int i = 0; i < 200; ++i) {
            if (midi::CoreRequestsHandled() >= midi::CoreRequestsPosted()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Pings in `passes` passes of `ms` each.
    int PingsOver(int passes, std::uint32_t ms) {
        int pings = 0;
        for (int i = 0; i < passes; ++i) {
            PassAfter(ms);
            for (const std::string& m : Take())
                pings += m == kWatchdogMessage ? 1 : 0;
        }
        return pings;
    }

    std::string path_;
    int fd_ = -1;
    bool stuck_ = false;
    std::thread dispatcher_;
};

using Messages = std::vector<std::string>;

TEST_F(NotifyTest, ReadyThenStatusAsTheSurfaceAndLinkChangeThenStopping) {
    StartServiceNotify();
    ServiceNotifyPass();
    EXPECT_EQ(Take(), Messages{}) << "nothing before start-up is through";
    NotifyReady();
    EXPECT_EQ(Take(),
              Messages{"READY=1\nSTATUS=waiting for the surface, console retrying, page 1"});

    ServiceNotifyPass();
    EXPECT_EQ(Take(), Messages{}) << "an unchanged status is not sent again";

    midi::SurfaceIn.store(11);
    ServiceNotifyPass();
    EXPECT_EQ(Take(), Messages{}) << "half a surface is not present";
    midi::SurfaceOut.store(12);
    ServiceNotifyPass();
    LinkUp.store(1);
    ServiceNotifyPass();
    EXPECT_EQ(Take(), Messages{"STATUS=surface present, console retrying, page 1"})
        << "logged in but not connected is not linked";
    SocketState.SocketConnected.store(1);
    ServiceNotifyPass();
    Store(CurrentPage, 7);
    ServiceNotifyPass();
    SocketState.SocketConnected.store(0);  // the link lost
    midi::SurfaceOut.store(0);             // the surface unplugged
    ServiceNotifyPass();
    EXPECT_EQ(Take(), (Messages{"STATUS=surface present, console linked, page 1",
                                "STATUS=surface present, console linked, page 7",
                                "STATUS=waiting for the surface, console retrying, page 7"}));

    NotifyStopping();
    NotifyStopping();
    EXPECT_EQ(Take(), Messages{"STOPPING=1\nSTATUS=stopping"});
}

TEST_F(NotifyTest, WatchdogAtItsIntervalAndNoneWhileTheDispatcherIsStuck) {
    StartServiceNotify();
    NotifyReady();
    Take();
    // 100 ms between pings, passes every 50 ms: every second pass pings.
    EXPECT_EQ(PingsOver(1, 50), 0);
    EXPECT_EQ(PingsOver(1, 50), 1);
    EXPECT_EQ(PingsOver(10, 50), 5);

    // A page never seen: the dispatcher sends its set-up and the console never answers.
    {
        std::lock_guard<std::mutex> hold(g_gate.mutex);
        g_gate.open = false;
    }
    stuck_ = true;
    PostEvent([](ControlEvent& e) { e.NewPage = 5; });
    {
        std::unique_lock<std::mutex> hold(g_gate.mutex);
        ASSERT_TRUE(
            g_gate.cv.wait_for(hold, std::chrono::seconds(5), [] { return g_gate.entered; }));
    }
    // The probe posted before it got stuck was handled: at most that one ping, then none.
    EXPECT_LE(PingsOver(2, 50), 1);
    EXPECT_EQ(PingsOver(20, 50), 0);

    // Free again: the pings come back.
    {
        std::lock_guard<std::mutex> hold(g_gate.mutex);
        g_gate.open = true;
        g_gate.cv.notify_all();
    }
    stuck_ = false;
    EXPECT_GE(PingsOver(6, 50), 2);
}

TEST_F(NotifyTest, NothingSentAndNoProbesWithoutTheVariables) {
    unsetenv("NOTIFY_SOCKET");
    StartServiceNotify();
    const auto posted = midi::CoreRequestsPosted();
    NotifyReady();
    midi::SurfaceIn.store(11);
    midi::SurfaceOut.store(12);
    EXPECT_EQ(PingsOver(10, 100), 0);
    NotifyStopping();
    EXPECT_EQ(Take(), Messages{});
    EXPECT_EQ(midi::CoreRequestsPosted(), posted) << "the dispatcher was woken for nothing";

    // A socket without a watchdog: status only, the dispatcher left asleep.
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    unsetenv("WATCHDOG_USEC");
    StartServiceNotify();
    NotifyReady();
    EXPECT_EQ(PingsOver(10, 100), 0);
    EXPECT_EQ(midi::CoreRequestsPosted(), posted);
}

#endif

}  // namespace
}  // namespace surfmix
