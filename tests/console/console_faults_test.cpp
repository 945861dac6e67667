// Single socket calls made to fail under the console link, against the console simulator on
// loopback: connect, send, receive, the pending-bytes query and the readiness wait, for command
// exchanges and for the listener. Every fault must end in its message or in silence, with
// ConsoleLock free and no socket left open.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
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
#include "tools/sim/console_sim.h"
#include "translate/event_queue.h"
#include "ui/ui_script.h"

namespace surfmix {
namespace {

using sim::ConsoleSim;
using testing::Clock;
using testing::MsSince;

constexpr int kShortMs = 200;  // command time-out: a failed attempt costs this much
constexpr int kGapMs = 50;     // between the two pieces of a split reply
constexpr int kHungMs = 3000;  // a command still running after this is stuck
constexpr int kEvery = 1000;   // a fault count no exchange uses up

const char kCloseText[] = "The connection to MA2 was closed from the console.";
const char kQuestion[] =
    "Sorry, I was unable to connect to MA2 at '127.0.0.1'\r\nWould you like to try this address "
    "again?";

enum class Op { OpenTcp, SetOption, Connect, Pending, Receive, Send, WaitReadable, Count };

struct Fault {
    Op op;
    int first = 1;    // 1: the next call of op
    int count = 1;    // calls in a row that fail
    int result = -1;  // what they give (OpenTcp always gives no socket)
};

// Forwards to the platform sockets, failing the planned calls without making them, so the data
// a failed receive did not take stays in the socket. Counts sockets opened and closed.
class FaultySockets : public net::SocketApi {
  public:
    void Arm(const Fault& fault) {
        std::lock_guard<std::mutex> hold(mutex_);
        Plan& p = plans_[Index(fault.op)];
        p.from = p.calls + fault.first;
        p.to = p.from + fault.count;
        p.result = fault.result;
        p.fired = 0;
    }
    void Disarm() {
        std::lock_guard<std::mutex> hold(mutex_);
        for (Plan& p : plans_)
            p.from = p.to = 0;
    }
    int Fired(Op op) {
        std::lock_guard<std::mutex> hold(mutex_);
        return plans_[Index(op)].fired;
    }
    // Calls of op so far, failed or not.
    int Calls(Op op) {
        std::lock_guard<std::mutex> hold(mutex_);
        return plans_[Index(op)].calls;
    }
    int Opened() { return opened_.load(); }
    int Closed() { return closed_.load(); }

    net::Handle OpenTcp() override {
        int ignored;
        if (Hit(Op::OpenTcp, &ignored)) return 0;
        net::Handle h = real_.OpenTcp();
        if (h != 0) ++opened_;
        return h;
    }
    int SetOption(net::Handle s, net::Option o) override {
        int r;
        return Hit(Op::SetOption, &r) ? r : real_.SetOption(s, o);
    }
    int Connect(net::Handle s, std::uint32_t a, std::uint16_t p) override {
        int r;
        return Hit(Op::Connect, &r) ? r : real_.Connect(s, a, p);
    }
    int Pending(net::Handle s, std::int32_t* c) override {
        int r;
        return Hit(Op::Pending, &r) ? r : real_.Pending(s, c);
    }
    int Receive(net::Handle s, char* b, int n) override {
        int r;
        return Hit(Op::Receive, &r) ? r : real_.Receive(s, b, n);
    }
    int Send(net::Handle s, const char* d, int n) override {
        int r;
        return Hit(Op::Send, &r) ? r : real_.Send(s, d, n);
    }
    int WaitReadable(net::Handle s, int ms) override {
        int r;
        return Hit(Op::WaitReadable, &r) ? r : real_.WaitReadable(s, ms);
    }
    void Shutdown(net::Handle s) override { real_.Shutdown(s); }
    void Close(net::Handle s) override {
        ++closed_;
        real_.Close(s);
    }
    int LastError() override { return real_.LastError(); }
    void ClearError() override { real_.ClearError(); }
    std::uint32_t ParseAddress(const std::string& t) override { return real_.ParseAddress(t); }
    int Listen(net::Handle s, std::uint32_t a, std::uint16_t p, std::uint16_t* b) override {
        return real_.Listen(s, a, p, b);
    }
    net::Handle Accept(net::Handle s) override { return real_.Accept(s); }
    net::Handle OpenWake() override { return real_.OpenWake(); }
    void Wake(net::Handle w) override { real_.Wake(w); }
    void CloseWake(net::Handle w) override { real_.CloseWake(w); }
    // The listener's waits fail as the plain ones do.
    int WaitReadableOrWake(net::Handle s, net::Handle w, int ms) override {
        int r;
        return Hit(Op::WaitReadable, &r) ? r : real_.WaitReadableOrWake(s, w, ms);
    }
    int WaitAny(net::Readiness* s, int n, int ms) override { return real_.WaitAny(s, n, ms); }
    bool WouldBlock() override { return real_.WouldBlock(); }

  private:
    struct Plan {
        int calls = 0;
        int from = 0;  // failing calls: from .. to - 1, counted from 1
        int to = 0;
        int result = -1;
        int fired = 0;
    };
    static std::size_t Index(Op op) { return static_cast<std::size_t>(op); }
    bool Hit(Op op, int* result) {
        std::lock_guard<std::mutex> hold(mutex_);
        Plan& p = plans_[Index(op)];
        int n = ++p.calls;
        if (n < p.from || n >= p.to) return false;
        ++p.fired;
        *result = p.result;
        return true;
    }

    net::SocketApi& real_ = net::PlatformSockets();
    std::mutex mutex_;
    std::array<Plan, static_cast<std::size_t>(Op::Count)> plans_{};
    std::atomic<int> opened_{0};
    std::atomic<int> closed_{0};
};

template <class Condition>
bool WaitFor(Condition done, int timeout_ms = 1000) {
    auto start = Clock::now();
    while (!done()) {
        if (MsSince(start) > timeout_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Asked from another thread: the recursive lock would always be free to its own holder.
bool ConsoleLockIsFree() {
    return std::async(std::launch::async,
                      [] {
                          bool got = ConsoleLock.try_lock();
                          if (got) ConsoleLock.unlock();
                          return got;
                      })
        .get();
}

void NoPause(int) {}

class ConsoleFaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetSharedState();
        ResetEventQueue();
        ui::SetUi(&toolkit);
        ResetConsoleLink();
        SetLinkPause(NoPause);
        ASSERT_TRUE(console.Start());
        SetConsolePort(console.Port());
        net::SetSockets(&sockets);
    }
    void TearDown() override {
        ResetConsoleLink();
        net::SetSockets(nullptr);
        console.Stop();
        SetLinkPause(nullptr);
        ResetEventQueue();
        ui::SetUi(nullptr);
    }

    // A fresh connection with the greeting read.
    void Connect() {
        ResetSocketState();
        SetConsolePort(console.Port());
        const int before = console.Connections();
        ASSERT_EQ(MA2_SockConnect("127.0.0.1"), 1);
        ASSERT_TRUE(console.WaitForConnections(before + 1, 1000));
        Drain();
    }

    // Reads until the console has written everything and stays quiet, as the listener does
    // between commands (a failed attempt leaves the reply to its send behind).
    void Drain() {
        std::string output;
        do {
            console.WaitForFlush(1000);
            output.clear();
            ExchangeWithConsole("", "", 40, &output);
        } while (!output.empty());
    }

    // A command that does not return in time is reported, then released so the test goes on.
    std::uint8_t Bounded(const std::function<std::uint8_t()>& command) {
        auto result = std::async(std::launch::async, command);
        if (result.wait_for(std::chrono::milliseconds(kHungMs)) != std::future_status::ready) {
            ADD_FAILURE() << "command still waiting after " << kHungMs << " ms";
            AbortConsoleExchanges();
        }
        return result.get();
    }

    std::vector<ui::ScriptedToolkit::Message> MessagesSince(std::size_t from) {
        auto all = toolkit.Messages();
        all.erase(all.begin(),
                  all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())));
        return all;
    }

    void ExpectCloseNotices(std::size_t from, std::size_t count) {
        EXPECT_TRUE(EndCloseNotice(1000));  // shown on a thread of its own
        auto messages = MessagesSince(from);
        EXPECT_EQ(messages.size(), count);
        for (const auto& m : messages) {
            EXPECT_EQ(m.title, "MA2-Link");
            EXPECT_EQ(m.text, kCloseText);
            EXPECT_EQ(m.buttons, ui::Buttons::Ok);
        }
    }

    static std::vector<int> TakeEvents() { return testing::TakeNewPages(); }

    std::vector<int> WaitEvents(std::size_t count, int timeout_ms) {
        std::vector<int> pages;
        WaitFor(
            [&] {
                for (int p : TakeEvents())
                    pages.push_back(p);
                return pages.size() >= count;
            },
            timeout_ms);
        return pages;
    }

    // A console page change the listener has not read yet, all in the socket.
    void PageWaiting(int page) {
        const std::string text = "Executing : Page " + std::to_string(page) + "\r\n";
        ASSERT_TRUE(console.Broadcast(text));
        ASSERT_TRUE(WaitFor(
            [&] { return MA2_SockDataAvailable() >= static_cast<std::int32_t>(text.size()); }));
    }

    ui::ScriptedToolkit toolkit;
    ConsoleSim console;
    FaultySockets sockets;
};

TEST_F(ConsoleFaultTest, ConnectFaults) {
    using ui::Answer;
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        std::vector<Answer> answers;
        std::uint8_t result;
    } cases[] = {
        {"connect fails, asked again", {{Op::Connect}}, {Answer::Yes}, 1},
        {"connect fails, given up", {{Op::Connect}}, {Answer::No}, 0},
        {"connect fails twice, asked twice", {{Op::Connect, 1, 2}}, {Answer::Yes, Answer::Yes}, 1},
        {"connect fails again, given up", {{Op::Connect, 1, 2}}, {Answer::Yes, Answer::No}, 0},
        {"no socket", {{Op::OpenTcp, 1, 1, 0}}, {}, 0},
        {"address reuse option fails", {{Op::SetOption}}, {}, 0},
        {"debug option fails", {{Op::SetOption, 2}}, {}, 0},
        {"no socket on the fresh attempt",
         {{Op::Connect}, {Op::OpenTcp, 2, 1, 0}},
         {Answer::Yes},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetSocketState();
        SetConsolePort(console.Port());
        const std::size_t before = toolkit.Messages().size();
        const int connections = console.Connections();
        for (Answer a : c.answers)
            toolkit.QueueAnswer(a);
        for (const Fault& f : c.faults)
            sockets.Arm(f);

        EXPECT_EQ(MA2_SockConnect("127.0.0.1"), c.result);
        sockets.Disarm();
        auto messages = MessagesSince(before);
        ASSERT_EQ(messages.size(), c.answers.size());  // one question per failed connect
        for (const auto& m : messages) {
            EXPECT_EQ(m.title, "MA2-Link");
            EXPECT_EQ(m.text, kQuestion);
            EXPECT_EQ(m.buttons, ui::Buttons::YesNo);
        }
        EXPECT_EQ(Load(SocketState.SocketConnected), c.result);
        if (!c.answers.empty() && c.answers.back() == Answer::No) {
            EXPECT_EQ(Load(SocketState.ConnectInProgress), 0);
        }
        EXPECT_TRUE(ConsoleLockIsFree());
        if (c.result == 1) {
            // The fresh attempt made the one connection, and it carries commands.
            ASSERT_TRUE(console.WaitForConnections(connections + 1, 1000));
            Drain();
            EXPECT_EQ(SendConsoleCommand("Page 3", nullptr, 1000), 1);
        }
        EXPECT_EQ(console.Connections(), connections + c.result);
        MA2_SockClose();
        EXPECT_EQ(sockets.Opened(), sockets.Closed());  // the failed attempts' sockets closed
    }
}

// One command per case with its reply in two pieces, so the exchange waits between reads.
TEST_F(ConsoleFaultTest, CommandExchangeFaults) {
    struct Case {
        const char* name;
        Fault fault;
        bool silent_console;
        std::uint8_t result;
        std::size_t lines;  // command lines the console received
        bool closed;        // the link was found lost: closed, reported once
    } cases[] = {
        // A send or receive that fails on a connected socket ends the connection: the link is
        // lost at once rather than at the next command.
        {"send fails once", {Op::Send}, false, 0, 0, true},
        {"every send fails", {Op::Send, 1, kEvery}, false, 0, 0, true},
        {"receive error once", {Op::Receive}, false, 0, 1, true},
        {"receive error after the feedback", {Op::Receive, 2}, false, 0, 1, true},
        {"every receive fails", {Op::Receive, 1, kEvery}, false, 0, 1, true},
        {"receive finds the connection closed", {Op::Receive, 1, 1, 0}, false, 0, 1, true},
        {"pending query fails once", {Op::Pending}, false, 1, 1, false},
        // Nothing will arrive: a receive made without knowing there is data would never return.
        {"pending query fails, console silent", {Op::Pending, 1, kEvery}, true, 0, 2, false},
        {"wait fails once", {Op::WaitReadable}, false, 1, 2, false},
        {"every wait fails", {Op::WaitReadable, 1, kEvery}, true, 0, 2, false},
    };
    console.SetReplyHook([](const std::string& line, std::vector<std::string>& pieces) {
        if (line.empty()) return false;
        pieces = {"Executing : " + line + "\r\n", ConsoleSim::kPrompt};
        return true;
    });
    ConsoleSim::Options normal;
    normal.split_gap_ms = kGapMs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        console.SetOptions(normal);
        ASSERT_NO_FATAL_FAILURE(Connect());
        ConsoleSim::Options options = normal;
        options.silent = c.silent_console;
        console.SetOptions(options);
        console.ClearRecords();
        const std::size_t before = toolkit.Messages().size();

        sockets.Arm(c.fault);
        const std::uint8_t result = Bounded(
            [] { return SendConsoleCommand("Fix On Executor 1.1.1 ; ", nullptr, kShortMs); });
        EXPECT_GT(sockets.Fired(c.fault.op), 0);
        sockets.Disarm();
        EXPECT_EQ(result, c.result);
        console.WaitForLines(c.lines, 1000);
        EXPECT_EQ(console.Lines().size(), c.lines);
        EXPECT_TRUE(ConsoleLockIsFree());

        if (c.closed) {
            ExpectCloseNotices(before, 1);
            EXPECT_EQ(Load(SocketState.SocketConnected), 0);
            EXPECT_TRUE(console.WaitForDisconnect(1000));
            // Reported once; everything afterwards fails at once and quietly.
            auto start = Clock::now();
            EXPECT_EQ(SendConsoleCommand("Page 3", nullptr, 5000), 0);
            EXPECT_EQ(ExchangeWithConsole("", "]>", 5000, nullptr), 0);
            EXPECT_LT(MsSince(start), 200);
            ExpectCloseNotices(before, 1);
        } else {
            ExpectCloseNotices(before, 0);
            EXPECT_EQ(Load(SocketState.SocketConnected), 1);
            console.SetOptions(normal);
            Drain();
            EXPECT_EQ(SendConsoleCommand("Page 3", nullptr, 1000), 1);
        }
        MA2_SockClose();
        EXPECT_EQ(sockets.Opened(), sockets.Closed());
    }
}

// The bridge's own "exit" at shutdown failing is no lost link: nothing is shown or retried.
TEST_F(ConsoleFaultTest, AFailedExitAtShutdownIsNoLoss) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    Store(LinkUp, 1);
    std::vector<std::string> trace;
    SetTraceSink([&trace](const std::string& line) { trace.push_back(line); });
    const std::size_t before = toolkit.Messages().size();
    sockets.Arm({Op::Send});
    CloseLink();
    EXPECT_EQ(sockets.Fired(Op::Send), 1);
    sockets.Disarm();
    SetTraceSink(nullptr);
    ExpectCloseNotices(before, 0);
    EXPECT_TRUE(trace.empty()) << trace.front();
    EXPECT_EQ(Load(SocketState.SocketConnected), 0);
    EXPECT_EQ(sockets.Opened(), sockets.Closed());
}

// Listener cycles driven by hand: the faulty cycle, then the next one, then (link still up) a
// new page change.
TEST_F(ConsoleFaultTest, ListenerCycleFaults) {
    enum class Setup { PageWaiting, ClosedByConsole };
    struct Case {
        const char* name;
        Setup setup;
        Fault fault;
        std::size_t first_notices;  // close notices after the faulty cycle
        int second_result;          // ListenerCycle after the fault
        std::vector<int> second_events;
        std::size_t notices;  // in all
    } cases[] = {
        {"receive error", Setup::PageWaiting, {Op::Receive}, 1, 0, {}, 1},
        {"receive finds the connection closed",
         Setup::PageWaiting,
         {Op::Receive, 1, 1, 0},
         1,
         0,
         {},
         1},
        {"pending query fails", Setup::PageWaiting, {Op::Pending}, 0, 1, {12}, 0},
        // The close is not lost when probing for it fails: the next cycle reports it.
        {"close probe's wait fails", Setup::ClosedByConsole, {Op::WaitReadable}, 0, 1, {}, 1},
        {"close probe's pending query fails",
         Setup::ClosedByConsole,
         {Op::Pending, 2},
         0,
         1,
         {},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Connect());
        Store(LinkUp, 1);
        const std::size_t before = toolkit.Messages().size();
        if (c.setup == Setup::PageWaiting) {
            ASSERT_NO_FATAL_FAILURE(PageWaiting(12));
        } else {
            ASSERT_TRUE(console.CloseConnection());
            ASSERT_TRUE(WaitFor([] { return MA2_SockWaitReadable(0) > 0; }));
        }

        sockets.Arm(c.fault);
        EXPECT_EQ(ListenerCycle(true), 1);
        EXPECT_EQ(sockets.Fired(c.fault.op), 1);
        sockets.Disarm();
        EXPECT_EQ(TakeEvents(), std::vector<int>{});  // nothing from a failed read
        ExpectCloseNotices(before, c.first_notices);
        EXPECT_TRUE(ConsoleLockIsFree());

        EXPECT_EQ(ListenerCycle(true), c.second_result);
        EXPECT_EQ(TakeEvents(), c.second_events);
        ExpectCloseNotices(before, c.notices);
        EXPECT_TRUE(ConsoleLockIsFree());
        if (c.notices == 0) {
            ASSERT_NO_FATAL_FAILURE(PageWaiting(7));
            EXPECT_EQ(ListenerCycle(true), 1);
            EXPECT_EQ(TakeEvents(), std::vector<int>{7});
        } else {
            EXPECT_EQ(ListenerCycle(true), 0);
            ExpectCloseNotices(before, c.notices);
        }
        MA2_SockClose();
        EXPECT_EQ(sockets.Opened(), sockets.Closed());
    }
}

// An idle link costs no wake-ups: the listener sleeps on the socket (no wait calls while the
// console is silent), and page text is judged and posted as soon as it arrives.
TEST_F(ConsoleFaultTest, IdleListenerSleepsUntilPageTextArrives) {
    StoreLinkParameters("127.0.0.1", "administrator", "admin");
    ASSERT_EQ(EstablishLink(), 1);
    ASSERT_TRUE(ConsoleListenerRunning());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // login's output read
    TakeEvents();
    for (int page : {7, 8}) {
        const int waits = sockets.Calls(Op::WaitReadable);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // A listener polling every few milliseconds would have waited a hundred times.
        EXPECT_LE(sockets.Calls(Op::WaitReadable) - waits, 1);
        const auto sent = Clock::now();
        ASSERT_TRUE(console.Broadcast("Executing : Page " + std::to_string(page) + "\r\n"));
        EXPECT_EQ(WaitEvents(1, 2000), std::vector<int>{page});
        const auto ms = MsSince(sent);
        RecordProperty("page_text_to_event_ms_" + std::to_string(page), static_cast<int>(ms));
        EXPECT_LT(ms, 250) << "page text noticed late";
    }
    auto start = Clock::now();
    EXPECT_TRUE(StopConsoleListener(1000));
    EXPECT_LT(MsSince(start), net::kWakeBoundMs + 100) << "the stop did not wake the listener";
}

// A listener that did not end within its stop's bound (waiting to post while the dispatcher
// holds the queue) ends by itself once free, though a fresh listener was started meanwhile: it
// never takes over the new one's stop, nor waits again on its own wake, which stays given.
TEST_F(ConsoleFaultTest, AListenerLeftBehindByATimedOutStopEndsOnceFree) {
    StoreLinkParameters("127.0.0.1", "administrator", "admin");
    ASSERT_EQ(EstablishLink(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // login's output read
    TakeEvents();
    std::unique_lock<std::recursive_mutex> queue(QueueLock);
    ASSERT_TRUE(console.Broadcast("Executing : Page 5\r\n"));
    ASSERT_TRUE(console.WaitForFlush(1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // read; waiting to post
    EXPECT_FALSE(StopConsoleListener(50));
    StartConsoleListener(5);
    queue.unlock();
    EXPECT_EQ(WaitEvents(1, 2000), std::vector<int>{5});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int waits = sockets.Calls(Op::WaitReadable);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Both asleep: a listener waiting on a given wake would have come back thousands of times.
    EXPECT_LE(sockets.Calls(Op::WaitReadable) - waits, 2) << "a listener spins";
    ASSERT_TRUE(console.Broadcast("Executing : Page 6\r\n"));
    EXPECT_EQ(WaitEvents(1, 2000), std::vector<int>{6});
    EXPECT_TRUE(StopConsoleListener(1000));
}

// The listener thread through runs of failures: it keeps following pages, posts each change
// once, and a read that finds the connection closed is reported once, without ConsoleLock held.
TEST_F(ConsoleFaultTest, ListenerThreadRidesOutFaults) {
    std::atomic<int> lock_free{-1};
    toolkit.on_message = [&](const ui::ScriptedToolkit::Message&, ui::Answer*) {
        // The message stays up here: whoever found the loss must not wait for it with the
        // console held.
        lock_free = WaitFor([] { return ConsoleLockIsFree(); }) ? 1 : 0;
        return false;
    };
    StoreLinkParameters("127.0.0.1", "administrator", "admin");
    ASSERT_EQ(EstablishLink(), 1);
    ASSERT_TRUE(ConsoleListenerRunning());
    struct Case {
        const char* name;
        Fault fault;
        bool closes;
    } cases[] = {
        // (A receive error is a lost link now: ListenerCycleFaults covers it.)
        {"pending query failures", {Op::Pending, 1, 20}, false},
        {"wait failures", {Op::WaitReadable, 1, 20}, false},
        {"receive finds the connection closed", {Op::Receive, 1, 1, 0}, true},
    };
    int page = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TakeEvents();
        sockets.Arm(c.fault);
        ASSERT_TRUE(console.Broadcast("Executing : Page " + std::to_string(++page) + "\r\n"));
        if (!c.closes) {
            EXPECT_EQ(WaitEvents(1, 2000), std::vector<int>{page});
            EXPECT_TRUE(WaitFor([&] { return sockets.Fired(c.fault.op) == c.fault.count; }, 2000));
            sockets.Disarm();
            ASSERT_TRUE(console.Broadcast("Executing : Page " + std::to_string(++page) + "\r\n"));
            EXPECT_EQ(WaitEvents(1, 2000), std::vector<int>{page});
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_EQ(TakeEvents(), std::vector<int>{});  // each change posted once
            EXPECT_TRUE(toolkit.Messages().empty());
        } else {
            ASSERT_TRUE(WaitFor([&] { return !toolkit.Messages().empty(); }, 2000));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ExpectCloseNotices(0, 1);
            EXPECT_NE(toolkit.Messages()[0].thread, std::this_thread::get_id());
            EXPECT_EQ(lock_free.load(), 1);
            EXPECT_EQ(TakeEvents(), std::vector<int>{});
            EXPECT_EQ(Load(SocketState.SocketConnected), 0);
            EXPECT_EQ(sockets.Opened(), sockets.Closed());
        }
        EXPECT_TRUE(ConsoleLockIsFree());
    }
    auto start = Clock::now();
    EXPECT_TRUE(StopConsoleListener(1000));
    EXPECT_LT(MsSince(start), 500);
    ExpectCloseNotices(0, 1);
    toolkit.on_message = nullptr;
}

}  // namespace
}  // namespace surfmix
