#include "console/relink.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "console/exchange.h"
#include "console/link.h"
#include "console/listener.h"
#include "console/page_lines.h"
#include "console/socket.h"
#include "core/state.h"
#include "core/trace.h"
#include "translate/event_queue.h"

#ifdef __linux__
#include <pthread.h>
#endif

namespace surfmix {
namespace {

constexpr std::int32_t kCommandTimeoutMs = 5000;
constexpr int kConnectTimeoutMs = 5000;
constexpr int kPollMs = 5;
constexpr int kListenerStopMs = 1000;
// A stop that the thread has not seen by then is waiting on the console: release it.
constexpr int kStopBeforeAbortMs = 300;

struct Recovery {
    std::mutex mutex;
    std::condition_variable changed;
    bool lost = false;  // a loss is waiting to be handled
    bool stop = false;
    bool finished = true;
    bool gave_up = false;
    net::Handle wake = 0;  // ends the thread's waits on a connection
    std::unique_ptr<std::thread> thread;
};
Recovery g_recovery;
// Read without the mutex by the connection's waits.
std::atomic<bool> g_stopping{false};
// Each reconnect thread's run; a thread whose stop timed out is left behind by moving on to the
// next run, so no later start can take it up again: it ends by itself once free, alone.
std::atomic<unsigned> g_run{0};
thread_local unsigned t_run = 0;  // the reconnect thread's own run; 0 on any other thread

bool LeftBehind() {
    return t_run != 0 && t_run != g_run.load();
}

bool Stopping() {
    return g_stopping.load() || LeftBehind();
}
std::atomic<double> g_scale{1.0};
std::atomic<std::int32_t> g_refused_retry_ms{0};

// A connection that is not the link yet: its waits end when a stop is asked for.
class OwnStream : public ConsoleStream {
  public:
    OwnStream(net::Handle socket, net::Handle wake) : socket_(socket), wake_(wake) {}
    void Send(const char* data, std::int32_t length) override {
        if (net::Sockets().Send(socket_, data, length) < 0) net::Sockets().ClearError();
    }
    std::int32_t Waiting() override {
        std::int32_t count = 0;
        if (net::Sockets().Pending(socket_, &count) != 0) return -1;
        return count > 0 ? count : 0;
    }
    std::int32_t WaitReadable(std::int32_t ms) override {
        const int r = net::Sockets().WaitReadableOrWake(socket_, wake_, ms);
        if (r == 2) {
            stopped_ = true;
            return -1;
        }
        return r;
    }
    std::int32_t Receive(char* buffer, std::int32_t size) override {
        const int n = net::Sockets().Receive(socket_, buffer, size);
        return n > 0 ? n : -1;  // closed or failed: no prompt is coming
    }
    bool Aborted() override { return stopped_ || Stopping(); }

  private:
    net::Handle socket_;
    net::Handle wake_;
    bool stopped_ = false;
};

RelinkOutcome Abandon(net::Handle socket) {
    CloseConsoleSocket(socket);
    return Stopping() ? RelinkOutcome::Stopped : RelinkOutcome::Failed;
}

// Sleeps ms, or until a stop is asked for (true).
bool PauseOrStop(std::int32_t ms) {
    std::unique_lock<std::mutex> hold(g_recovery.mutex);
    return g_recovery.changed.wait_for(hold, std::chrono::milliseconds(ms),
                                       [] { return g_recovery.stop || LeftBehind(); });
}

// How a reconnect thread begins: asleep while the link is up, retrying a console not reached
// at start-up, or making the start-up's first attempt itself.
enum class Begin { kLinked, kRetry, kFirstAttempt };

void RelinkThread(Begin begin, unsigned run, net::Handle wake) {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "relink");
#endif
    t_run = run;
    bool pending = begin != Begin::kLinked;
    bool first = begin == Begin::kFirstAttempt;
    for (;;) {
        {
            // Asleep while the link is up: nothing here wakes on a timer.
            std::unique_lock<std::mutex> hold(g_recovery.mutex);
            g_recovery.changed.wait(hold, [&] {
                return g_recovery.stop || LeftBehind() || g_recovery.lost || pending;
            });
            if (g_recovery.stop || LeftBehind()) break;
            g_recovery.lost = false;
        }
        pending = false;
        bool stop = false;
        bool refused = false;  // the last attempt was refused: retried slowly, said once
        // The start-up's own attempt comes first, without a pause; the retries then as always.
        for (int failed = first ? -1 : 0;; ++failed) {
            const std::int32_t pause = refused      ? g_refused_retry_ms.load()
                                       : failed < 0 ? 0
                                                    : RetryDelayMs(failed);
            const auto ms = static_cast<std::int32_t>(pause * g_scale.load());
            if (PauseOrStop(ms)) {
                stop = true;
                break;
            }
            if (failed >= 0 && !refused) Trace("console link: retrying");
            const RelinkOutcome outcome = TryRelink();
            if (first && outcome == RelinkOutcome::Failed) {
                Trace("console link: not linked at start-up; retrying in the background");
            }
            first = false;
            if (outcome == RelinkOutcome::Stopped) {
                stop = true;
                break;
            }
            if (outcome == RelinkOutcome::Linked) {
                Trace(failed < 0 ? "console link: linked" : "console link: linked again");
                SetUpAfterRelink();
                break;
            }
            if (outcome == RelinkOutcome::Refused && g_refused_retry_ms.load() > 0) {
                if (!refused) {
                    Trace("console link: login refused; trying again every " +
                          std::to_string(g_refused_retry_ms.load() / 1000) +
                          " s (check User and Password in Surfmix.ini)");
                }
                refused = true;
                continue;
            }
            refused = false;
            if (outcome == RelinkOutcome::Refused) {
                Trace(
                    "console link: login refused; no more retries (check User and Password in "
                    "Surfmix.ini, then restart)");
                std::unique_lock<std::mutex> hold(g_recovery.mutex);
                g_recovery.gave_up = true;
                g_recovery.changed.wait(hold, [] { return g_recovery.stop || LeftBehind(); });
                stop = true;
                break;
            }
        }
        if (stop) break;
    }
    std::unique_lock<std::mutex> hold(g_recovery.mutex);
    if (LeftBehind()) {
        // Its stopper gave up waiting and left the wake to it.
        hold.unlock();
        net::Sockets().CloseWake(wake);
        return;
    }
    g_recovery.finished = true;
    g_recovery.changed.notify_all();
}

}  // namespace

std::int32_t RetryDelayMs(int failed) {
    std::int32_t ms = kFirstRetryMs;
    for (int i = 0; i < failed && ms < kLongestRetryMs; ++i)
        ms *= 2;
    return std::min(ms, kLongestRetryMs);
}

std::vector<std::string> CommandsAfterRelink(const std::string& fixed_now) {
    std::vector<std::string> commands = ConsoleSetUpCommands(fixed_now);
    commands.push_back(fixed_now);
    return commands;
}

RelinkOutcome TryRelink() {
    const LinkParameters link = ReadLinkParameters();
    const std::string unsafe = UnsafeLoginSetting(link.user, link.password);
    if (!unsafe.empty()) {
        Trace("console link: login not sent: the " + unsafe +
              " setting holds a quote or control character");
        return RelinkOutcome::Refused;
    }
    net::SocketApi& api = net::Sockets();
    net::Handle wake = 0;
    {
        std::lock_guard<std::mutex> hold(g_recovery.mutex);
        wake = g_recovery.wake;
    }
    if (wake == 0 || Stopping()) return RelinkOutcome::Stopped;

    const net::Handle socket = api.OpenTcp();
    if (socket == 0) return RelinkOutcome::Failed;
    // As at start-up; none of them is needed for the link to work.
    for (net::Option option :
         {net::Option::ReuseAddress, net::Option::Debug, net::Option::KeepAlive}) {
        if (api.SetOption(socket, option) != 0) api.ClearError();
    }
    const int connected = api.ConnectOrWake(socket, api.ParseAddress(TrimSpaces(link.address)),
                                            ConsolePort(), wake, kConnectTimeoutMs);
    if (connected != 0) {
        api.ClearError();
        return Abandon(socket);
    }

    // The handshake runs on this connection alone: nobody else waits for a slow console.
    OwnStream stream(socket, wake);
    if (ExchangeOn(stream, std::string(), "]>", kCommandTimeoutMs, nullptr) == 0) {
        return Abandon(socket);
    }
    const CommandOutcome login =
        CommandOn(stream, LoginCommand(link.user, link.password), nullptr, kCommandTimeoutMs);
    if (login == CommandOutcome::Refused && !stream.Aborted()) {
        CloseConsoleSocket(socket);
        return RelinkOutcome::Refused;
    }
    if (login != CommandOutcome::Accepted) return Abandon(socket);

    // Logged in: from now on it is the link, under the link's rules.
    std::lock_guard<std::recursive_mutex> hold(ConsoleLock);
    if (Stopping()) {
        CloseConsoleSocket(socket);
        return RelinkOutcome::Stopped;
    }
    const net::Handle old = SocketState.socket.exchange(socket);
    if (old != 0) CloseConsoleSocket(old);
    Store(SocketState.SocketConnected, 1);
    Store(SocketState.ConnectInProgress, 0);
    Store(LinkUp, 1);
    LastCommand.clear();
    ResetLinkJudge();
    return RelinkOutcome::Linked;
}

void SetUpAfterRelink() {
    // No listener during the set-up: its commands read everything the console prints meanwhile,
    // so what it says about its page is posted below, with the link's return.
    StopConsoleListener(kListenerStopMs);
    HoldJudgedPages(true);
    struct Release {
        ~Release() { HoldJudgedPages(false); }
    } release;
    const std::vector<std::string> setup = ConsoleSetUpCommands(FixedExecutorText());
    for (const std::string& command : setup) {
        if (Stopping()) return;
        SendConsoleCommand(command, nullptr, kCommandTimeoutMs);
    }
    // The checkboxes as they stand after the set-up: a click made meanwhile is included.
    if (Stopping()) return;
    SendConsoleCommand(FixedExecutorText(), nullptr, kCommandTimeoutMs);
    {
        // The dispatcher forgets every page seen and sets up the page the console shows: the
        // one it named in its answers ("FaderPage 7"), else the one shown before the loss. Page
        // lines judged before are posted first, in order, the first of them with LinkBack, so
        // no stale page is resent.
        std::lock_guard<std::recursive_mutex> hold(QueueLock);
        const std::vector<PageRequest> judged = TakeJudgedPages();
        if (judged.empty()) PostEvent([](ControlEvent& e) { e.LinkBack = 1; });
        for (std::size_t i = 0; i < judged.size(); ++i)
            PostPageRequest(judged[i], i == 0);
        HoldJudgedPages(false);
    }
    StartConsoleListener(kPollMs);
}

namespace {

void StartRecoveryThread(Begin begin) {
    std::lock_guard<std::mutex> hold(g_recovery.mutex);
    if (g_recovery.thread) return;
    const net::Handle wake = net::Sockets().OpenWake();
    if (wake == 0) {
        Trace("console link: no wake-up for the reconnect; a lost link stays lost");
        return;
    }
    if (begin == Begin::kRetry) {
        Trace("console link: not linked at start-up; retrying in the background");
    } else if (begin == Begin::kFirstAttempt) {
        Trace("console link: connecting in the background");
    }
    g_recovery.wake = wake;
    g_recovery.stop = false;
    g_recovery.lost = false;
    g_recovery.finished = false;
    g_recovery.gave_up = false;
    g_stopping.store(false);
    g_recovery.thread =
        std::make_unique<std::thread>(RelinkThread, begin, g_run.fetch_add(1) + 1, wake);
}

}  // namespace

void StartLinkRecovery(bool link_up) {
    StartRecoveryThread(link_up ? Begin::kLinked : Begin::kRetry);
}

void StartLinkInBackground() {
    StartRecoveryThread(Begin::kFirstAttempt);
}

void NoteLinkLost(const std::string& why) {
    Trace("console link: lost (" + why + ")");
    std::lock_guard<std::mutex> hold(g_recovery.mutex);
    if (!g_recovery.thread || g_recovery.stop || g_recovery.gave_up) return;
    g_recovery.lost = true;
    g_recovery.changed.notify_all();
}

bool StopLinkRecovery(int wait_ms) {
    std::unique_lock<std::mutex> hold(g_recovery.mutex);
    if (!g_recovery.thread) return true;
    g_recovery.stop = true;
    g_stopping.store(true);
    g_recovery.changed.notify_all();
    net::Sockets().Wake(g_recovery.wake);
    auto ended = [] { return g_recovery.finished; };
    const int first = std::min(wait_ms, kStopBeforeAbortMs);
    bool done = g_recovery.changed.wait_for(hold, std::chrono::milliseconds(first), ended);
    if (!done) {
        // Inside a command on the link, or waiting for ConsoleLock behind one: shutdown
        // releases every exchange waiting on the console.
        hold.unlock();
        AbortConsoleExchanges();
        hold.lock();
        done = g_recovery.changed.wait_for(hold, std::chrono::milliseconds(wait_ms - first), ended);
    }
    std::unique_ptr<std::thread> thread = std::move(g_recovery.thread);
    const net::Handle wake = g_recovery.wake;
    g_recovery.wake = 0;
    if (!done) {
        // Left behind, under the mutex so it cannot finish unseen meanwhile: it ends by itself
        // once free and closes its own wake; a later start runs a new thread beside none.
        g_run.fetch_add(1);
        g_recovery.changed.notify_all();
        thread->detach();
    }
    hold.unlock();
    if (done) {
        thread->join();
        net::Sockets().CloseWake(wake);
    } else {
        Trace("console link: the reconnect did not end in time");
    }
    return done;
}

bool LinkRecoveryGaveUp() {
    std::lock_guard<std::mutex> hold(g_recovery.mutex);
    return g_recovery.gave_up;
}

void ResetLinkRecovery() {
    StopLinkRecovery(2000);
    std::lock_guard<std::mutex> hold(g_recovery.mutex);
    g_recovery.lost = false;
    g_recovery.stop = false;
    g_recovery.gave_up = false;
    g_stopping.store(false);
    g_scale.store(1.0);
    g_refused_retry_ms.store(0);
}

void SetRefusedLoginRetryMs(std::int32_t ms) {
    g_refused_retry_ms.store(ms);
}

void SetRetryScaleForTest(double scale) {
    g_scale.store(scale);
}

}  // namespace surfmix
