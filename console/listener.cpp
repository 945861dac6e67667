#include "console/listener.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "console/exchange.h"
#include "console/link.h"
#include "console/page_lines.h"
#include "console/socket.h"
#include "core/clock.h"
#include "core/state.h"
#include "core/trace.h"

#ifdef __linux__
#include <pthread.h>
#endif
#ifdef _WIN32
#include <windows.h>
// after windows.h, which it needs
#include <mmsystem.h>
#endif

namespace surfmix {
namespace {

// One listener's own stop and wake. A listener that did not end within its bound keeps its
// block: a listener started after it never clears its stop or shares its wake.
struct ListenerControl {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;  // mutex; also read through `stopping` without it
    std::atomic<bool> stopping{false};
    bool finished = false;
    net::Handle socket_wake = 0;  // mutex; ends a wait on the socket at once once given
    ~ListenerControl() {
        // A thread that never ran: nobody waits on it.
        if (socket_wake != 0) net::Sockets().CloseWake(socket_wake);
    }
};

struct Listeners {
    std::mutex mutex;
    std::shared_ptr<ListenerControl> current;
    std::unique_ptr<std::thread> thread;
    // Listeners that did not end in time, left to end by themselves.
    std::vector<std::shared_ptr<ListenerControl>> parked;
};
Listeners g_listeners;

// Sleeps up to ms (-1: until asked), returning early when a stop is asked for. True when
// stopping.
bool WaitForStop(ListenerControl& control, int ms) {
    std::unique_lock<std::mutex> hold(control.mutex);
    auto asked = [&control] { return control.stop; };
    if (ms < 0) {
        control.changed.wait(hold, asked);
    } else {
        control.changed.wait_for(hold, std::chrono::milliseconds(ms), asked);
    }
    return control.stop;
}

void ListenerThread(int poll_ms, std::shared_ptr<ListenerControl> control) {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "listener");
#endif
#ifdef _WIN32
    timeBeginPeriod(1);  // so the short waits are not stretched to the default tick
#endif
    bool readable = true;
    while (!control->stopping.load()) {
        int linked = ListenerCycle(readable);
        readable = false;
        if (control->stopping.load()) break;
        if (linked < 0) {
            // An exchange is running and reads its own reply; look again after one interval.
            readable = true;
            if (WaitForStop(*control, poll_ms)) break;
        } else if (linked > 0) {
            // Asleep until the console writes or a stop is asked for: an idle link costs
            // nothing, and page text is read the moment it arrives.
            const std::int32_t r = MA2_SockWaitReadableOrWake(control->socket_wake, -1);
            readable = r == 1;
            if (r < 0 && WaitForStop(*control, poll_ms)) break;
        } else if (WaitForStop(*control, -1)) {
            // A link that comes back gets a listener of its own: only a stop is left here.
            break;
        }
    }
#ifdef _WIN32
    timeEndPeriod(1);
#endif
    std::lock_guard<std::mutex> hold(control->mutex);
    // Closed here, under its mutex: a stop giving it at this moment finds it gone.
    net::Sockets().CloseWake(control->socket_wake);
    control->socket_wake = 0;
    control->finished = true;
    control->changed.notify_all();
}

}  // namespace

int ListenerCycle(bool readable) {
    bool linked;
    {
        // Never wait for the lock: a stop request must not queue behind a long exchange.
        std::unique_lock<std::recursive_mutex> hold(ConsoleLock, std::try_to_lock);
        if (!hold.owns_lock()) {
            // What an exchange judged is posted by it, or here once QueueLock is free.
            PostJudgedPages(false);
            return -1;
        }
        linked = IsLinkUp() && Load(SocketState.SocketConnected) != 0 && !ConsoleExchangesAborted();
        if (linked) {
            std::int32_t waiting = MA2_SockDataAvailable();
            // Readable with nothing waiting is the console closing the connection: read it so
            // it is noticed now rather than at the next command.
            bool closed = waiting == 0 && readable && MA2_SockWaitReadable(0) > 0 &&
                          MA2_SockDataAvailable() == 0;
            if (waiting > 0 || closed) {
                auto buffer = std::make_unique<char[]>(kReceiveBufferSize);
                std::int32_t k = MA2_SocketGetData(buffer.get(), kReceiveBufferSize);
                if (k > 0) JudgeLinkOutput(buffer.get(), static_cast<std::size_t>(k));
            }
        }
    }
    // Posted with ConsoleLock released (QueueLock comes first in the lock order).
    PostJudgedPages(true);
    return linked ? 1 : 0;
}

void StartConsoleListener(int poll_ms) {
    StopConsoleListener(1000);
    std::lock_guard<std::mutex> hold(g_listeners.mutex);
    if (g_listeners.thread) return;  // started meanwhile by another thread
    auto control = std::make_shared<ListenerControl>();
    control->socket_wake = net::Sockets().OpenWake();
    if (control->socket_wake == 0) {
        Trace("console listener: no wake-up for its waits; page changes are not followed");
        return;
    }
    g_listeners.current = control;
    g_listeners.thread = std::make_unique<std::thread>(ListenerThread, poll_ms, control);
}

bool StopConsoleListener(int wait_ms) {
    std::shared_ptr<ListenerControl> control;
    std::unique_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> hold(g_listeners.mutex);
        if (!g_listeners.thread) return true;
        control = std::move(g_listeners.current);
        thread = std::move(g_listeners.thread);
    }
    bool ended;
    {
        std::unique_lock<std::mutex> hold(control->mutex);
        control->stop = true;
        control->stopping.store(true);
        control->changed.notify_all();
        // Given for good: this listener never waits on its socket again.
        if (control->socket_wake != 0) net::Sockets().Wake(control->socket_wake);
        ended = control->changed.wait_for(hold, std::chrono::milliseconds(wait_ms),
                                          [&control] { return control->finished; });
    }
    if (ended) {
        thread->join();
    } else {
        // It ends by itself once free, with its own stop still set and its own wake.
        thread->detach();
        std::lock_guard<std::mutex> hold(g_listeners.mutex);
        g_listeners.parked.push_back(std::move(control));
    }
    return ended;
}

bool WaitForParkedListeners(int wait_ms) {
    std::vector<std::shared_ptr<ListenerControl>> parked;
    {
        std::lock_guard<std::mutex> hold(g_listeners.mutex);
        parked.swap(g_listeners.parked);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    bool all = true;
    for (const auto& control : parked) {
        std::unique_lock<std::mutex> hold(control->mutex);
        all = control->changed.wait_until(hold, until, [&] { return control->finished; }) && all;
    }
    if (!all) {
        std::lock_guard<std::mutex> hold(g_listeners.mutex);
        for (auto& control : parked) {
            std::lock_guard<std::mutex> ended(control->mutex);
            if (!control->finished) g_listeners.parked.push_back(control);
        }
    }
    return all;
}

bool ConsoleListenerRunning() {
    std::lock_guard<std::mutex> hold(g_listeners.mutex);
    if (!g_listeners.current) return false;
    std::lock_guard<std::mutex> control(g_listeners.current->mutex);
    return !g_listeners.current->finished;
}

}  // namespace surfmix
