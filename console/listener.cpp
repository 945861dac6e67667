#include "console/listener.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "console/exchange.h"
#include "console/link.h"
#include "console/socket.h"
#include "core/clock.h"
#include "core/state.h"
#include "core/trace.h"
#include "translate/event_queue.h"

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

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

void RemoveAll(std::string& text, const std::string& part) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = text.find(part, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        pos = hit + part.size();
    }
    out.append(text, pos, std::string::npos);
    text.swap(out);
}

// The number at the start of a field: blanks and tabs skipped, optional sign, decimal digits.
// Saturates instead of overflowing; the caller only accepts 1..999.
std::int32_t LeadingNumber(const std::string& field) {
    std::size_t i = 0;
    while (i < field.size() && (field[i] == ' ' || field[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    std::int64_t value = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
        value = value * 10 + (field[i] - '0');
        if (value > 1000000) value = 1000000;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

struct ListenerControl {
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> stop{false};
    bool finished = true;
    // Given by StopConsoleListener: ends a wait on the socket at once.
    std::atomic<net::Handle> socket_wake{0};
    std::unique_ptr<std::thread> thread;
};
ListenerControl g_listener;

// Threads that did not end in time (blocked in the closed-connection message at shutdown).
// Kept, never destroyed: the process ends them.
std::vector<std::thread*>* g_parked = new std::vector<std::thread*>();

// Sleeps up to ms (-1: until asked), returning early when a stop is asked for. True when
// stopping.
bool WaitForStop(int ms) {
    std::unique_lock<std::mutex> hold(g_listener.mutex);
    auto asked = [] { return g_listener.stop.load(); };
    if (ms < 0) {
        g_listener.wake.wait(hold, asked);
    } else {
        g_listener.wake.wait_for(hold, std::chrono::milliseconds(ms), asked);
    }
    return g_listener.stop.load();
}

bool StopAsked() {
    return g_listener.stop.load();
}

void Post(const PageRequest& request) {
    if (request.move == PageMove::None) return;
    // Relative moves read CurrentPage once under QueueLock, as the dispatcher writes it there.
    std::lock_guard<std::recursive_mutex> hold(QueueLock);
    std::int32_t page = NextPage(request, Load(CurrentPage));
    if (page == 0) return;
    PostEvent([page](ControlEvent& e) { e.NewPage = static_cast<std::int16_t>(page); });
}

void ListenerThread(int poll_ms, net::Handle wake) {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "listener");
#endif
#ifdef _WIN32
    timeBeginPeriod(1);  // so the short waits are not stretched to the default tick
#endif
    bool readable = true;
    while (!StopAsked()) {
        int linked = ListenerCycle(readable);
        readable = false;
        if (linked < 0) {
            // An exchange is running and reads its own reply; look again after one interval.
            readable = true;
            if (WaitForStop(poll_ms)) break;
        } else if (linked > 0) {
            // Asleep until the console writes or a stop is asked for: an idle link costs
            // nothing, and page text is read the moment it arrives.
            const std::int32_t r = MA2_SockWaitReadableOrWake(wake, -1);
            readable = r == 1;
            if (r < 0 && WaitForStop(poll_ms)) break;
        } else if (WaitForStop(-1)) {
            // A link that comes back gets a listener of its own: only a stop is left here.
            break;
        }
    }
#ifdef _WIN32
    timeEndPeriod(1);
#endif
    std::lock_guard<std::mutex> hold(g_listener.mutex);
    g_listener.finished = true;
    g_listener.wake.notify_all();
}

}  // namespace

PageRequest JudgeConsoleText(std::string text, std::string& last_command) {
    PageRequest none;
    if (!Contains(UpperAscii(text), "PAGE")) return none;
    bool prefixed = false;
    for (const char* prefix : {"Done : ", "Executing : ", "Macro : ", "Realtime: "}) {
        if (Contains(text, prefix)) {
            RemoveAll(text, prefix);
            prefixed = true;
        }
    }
    std::string upper = UpperAscii(text);
    if (!last_command.empty() && upper.find(UpperAscii(last_command)) != std::string::npos) {
        last_command.clear();
        prefixed = false;
    }
    if (!prefixed) return none;
    if (Contains(upper, "PAGE +") || Contains(upper, "FADERPAGE +")) return {PageMove::Up, 0};
    if (Contains(upper, "PAGE -") || Contains(upper, "FADERPAGE -")) return {PageMove::Down, 0};
    if (!Contains(upper, "PAGE ")) return none;
    std::size_t first = upper.find(' ');
    std::size_t second = upper.find(' ', first + 1);
    std::string field = upper.substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    std::int32_t page = LeadingNumber(field);
    if (page < 1 || page > kLastPage) return none;
    return {PageMove::Direct, page};
}

std::int32_t NextPage(const PageRequest& request, std::int32_t current_page) {
    switch (request.move) {
        case PageMove::Up:
            return current_page < kLastPage ? current_page + 1 : 0;
        case PageMove::Down:
            return current_page > 1 ? current_page - 1 : 0;
        case PageMove::Direct:
            return request.page;
        case PageMove::None:
            break;
    }
    return 0;
}

int ListenerCycle(bool readable) {
    PageRequest request;
    bool linked;
    {
        // Never wait for the lock: a stop request must not queue behind a long exchange.
        std::unique_lock<std::recursive_mutex> hold(ConsoleLock, std::try_to_lock);
        if (!hold.owns_lock()) return -1;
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
                if (k > 0) {
                    request = JudgeConsoleText(
                        CleanConsoleBytes(buffer.get(), static_cast<std::size_t>(k)), LastCommand);
                }
            }
        }
    }
    Post(request);
    return linked ? 1 : 0;
}

void StartConsoleListener(int poll_ms) {
    StopConsoleListener(1000);
    std::lock_guard<std::mutex> hold(g_listener.mutex);
    if (g_listener.thread) return;  // an earlier one has not ended
    // A wake of its own per listener: one left parked keeps its own, never closed under it.
    const net::Handle wake = net::Sockets().OpenWake();
    if (wake == 0) {
        Trace("console listener: no wake-up for its waits; page changes are not followed");
        return;
    }
    g_listener.stop.store(false);
    g_listener.finished = false;
    g_listener.socket_wake.store(wake);
    g_listener.thread = std::make_unique<std::thread>(ListenerThread, poll_ms, wake);
}

bool StopConsoleListener(int wait_ms) {
    std::unique_lock<std::mutex> hold(g_listener.mutex);
    if (!g_listener.thread) return true;
    g_listener.stop.store(true);
    g_listener.wake.notify_all();
    const net::Handle wake = g_listener.socket_wake.exchange(0);
    net::Sockets().Wake(wake);
    bool ended = g_listener.wake.wait_for(hold, std::chrono::milliseconds(wait_ms),
                                          [] { return g_listener.finished; });
    std::unique_ptr<std::thread> thread = std::move(g_listener.thread);
    hold.unlock();
    if (ended) {
        thread->join();
        net::Sockets().CloseWake(wake);
    } else {
        g_parked->push_back(thread.release());
    }
    return ended;
}

bool ConsoleListenerRunning() {
    std::lock_guard<std::mutex> hold(g_listener.mutex);
    return g_listener.thread != nullptr && !g_listener.finished;
}

}  // namespace surfmix
