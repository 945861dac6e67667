#include "console/socket.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "console/relink.h"
#include "core/state.h"
#include "ui/ui.h"

namespace surfmix {

SocketStateRecord SocketState;

namespace {

std::atomic<std::uint16_t> g_port{kConsolePort};
std::atomic<std::uint8_t> g_aborted{0};

// The closed-connection message runs on a thread of its own, so that neither the thread that
// found the loss (the listener, the dispatcher with QueueLock held, the main loop) nor the
// reconnect waits for the operator's OK. One at a time: a loss while the message is still on
// screen is already said by it.
struct CloseNotice {
    std::mutex mutex;
    std::condition_variable ended;
    bool open = false;
    std::thread thread;
};
CloseNotice g_notice;
// The bridge is ending the link itself: a failure now is no loss to report or recover from.
std::atomic<bool> g_ending{false};

const char kLinkTitle[] = "MA2-Link";

// The stop of the main thread's attempt, and the wake that ends its connect.
std::atomic<bool> g_attempt_stopped{false};
std::mutex g_attempt_mutex;
net::Handle g_attempt_wake = 0;

net::Handle AttemptWake() {
    std::lock_guard<std::mutex> hold(g_attempt_mutex);
    if (g_attempt_wake == 0) {
        g_attempt_wake = net::Sockets().OpenWake();
        if (g_attempt_stopped.load()) net::Sockets().Wake(g_attempt_wake);
    }
    return g_attempt_wake;
}

// Errors are read and cleared but reach nobody: the caller's result tells what happened.
void ReadAndClearError() {
    net::SocketApi& api = net::Sockets();
    (void)api.LastError();
    api.ClearError();
}

void ShowCloseNotice() {
    std::lock_guard<std::mutex> hold(g_notice.mutex);
    if (g_notice.open) return;
    // Not open: an earlier message thread has left its last lock and only has to return.
    if (g_notice.thread.joinable()) g_notice.thread.join();
    g_notice.open = true;
    g_notice.thread = std::thread([] {
        ui::Ui().ShowMessage(kLinkTitle, "The connection to MA2 was closed from the console.",
                             ui::Buttons::Ok);
        std::lock_guard<std::mutex> done(g_notice.mutex);
        g_notice.open = false;
        g_notice.ended.notify_all();
    });
}

// True when there was a socket to close.
bool CloseHandle() {
    net::Handle h = SocketState.socket.exchange(0);
    if (h == 0) return false;
    CloseConsoleSocket(h);
    return true;
}

// A link that was up is gone: closed, said once, and handed to the reconnect. Only the caller
// that takes the socket reports it.
void LoseLink(const std::string& why) {
    const bool ours = CloseHandle();
    Store(SocketState.SocketConnected, 0);
    Store(SocketState.ConnectInProgress, 0);
    if (!ours || g_ending.load()) return;
    ShowCloseNotice();
    NoteLinkLost(why);
}

}  // namespace

std::string TrimSpaces(const std::string& text) {
    std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    std::size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

void CloseConsoleSocket(net::Handle socket) {
    // A reader asleep on the socket wakes to the end of the stream; a close alone would leave
    // it waiting on a connection nobody holds any more.
    net::Sockets().Shutdown(socket);
    net::Sockets().Close(socket);
}

void SetConsolePort(std::uint16_t port) {
    g_port.store(port);
}

std::uint16_t ConsolePort() {
    return g_port.load();
}

std::uint8_t MA2_SockConnect(const std::string& address) {
    net::SocketApi& api = net::Sockets();
    const std::string trimmed = TrimSpaces(address);
    SocketState.endpoint_address = api.ParseAddress(trimmed);
    SocketState.endpoint_port = g_port.load();
    g_ending.store(false);
    for (;;) {
        if (Load(SocketState.SocketConnected) != 0 || SocketState.socket.load() != 0) {
            CloseHandle();
        }
        if (LinkAttemptStopped()) return 0;
        SocketState.address = trimmed;
        Store(SocketState.SocketConnected, 0);
        Store(SocketState.ConnectInProgress, 1);

        net::Handle h = api.OpenTcp();
        if (h == 0) return 0;
        SocketState.socket.store(h);
        if (api.SetOption(h, net::Option::ReuseAddress) != 0 ||
            api.SetOption(h, net::Option::Debug) != 0) {
            ReadAndClearError();
            return 0;
        }
        // A console that dies without closing is then found; the link works without it too.
        if (api.SetOption(h, net::Option::KeepAlive) != 0) ReadAndClearError();
        // A console whose firewall drops the connection holds a plain connect for the system's
        // whole time-out: a stop must not wait for it.
        const net::Handle wake = AttemptWake();
        const int connected =
            wake != 0 ? api.ConnectOrWake(h, SocketState.endpoint_address,
                                          SocketState.endpoint_port, wake, -1)
                      : api.Connect(h, SocketState.endpoint_address, SocketState.endpoint_port);
        if (connected == 0 && !LinkAttemptStopped()) {
            Store(SocketState.SocketConnected, 1);
            Store(SocketState.ConnectInProgress, 0);
            return 1;
        }
        ReadAndClearError();
        if (LinkAttemptStopped()) {
            CloseHandle();
            Store(SocketState.ConnectInProgress, 0);
            return 0;
        }
        ui::Answer again = ui::Ui().ShowMessage(
            kLinkTitle,
            "Sorry, I was unable to connect to MA2 at '" + SocketState.address +
                "'\r\nWould you like to try this address again?",
            ui::Buttons::YesNo);
        if (again != ui::Answer::Yes) {
            Store(SocketState.ConnectInProgress, 0);
            return 0;
        }
    }
}

std::int32_t MA2_SockDataAvailable() {
    std::int32_t count = 0;
    net::Handle h = SocketState.socket.load();
    if (h == 0 || net::Sockets().Pending(h, &count) != 0) {
        ReadAndClearError();
        return -1;
    }
    return count > 0 ? count : 0;
}

std::int32_t MA2_SocketGetData(char* buffer, std::int32_t size) {
    if (buffer == nullptr || size <= 0 || Load(SocketState.SocketConnected) == 0) return -1;
    net::Handle h = SocketState.socket.load();
    if (h == 0) return -1;
    int n = net::Sockets().Receive(h, buffer, size);
    // A shutdown that released this read is not the console closing the connection.
    if (n <= 0 && g_aborted.load() != 0) return -1;
    if (n == 0) {
        LoseLink("closed by the console");
        return -1;
    }
    if (n < 0) {
        // On a blocking connected socket every receive error ends the connection (a reset, or
        // a peer that stopped answering the keep-alive probes).
        const int error = net::Sockets().LastError();
        ReadAndClearError();
        LoseLink("a receive failed, error " + std::to_string(error));
        return -1;
    }
    return n;
}

std::int32_t MA2_SockSend(const char* data, std::int32_t length) {
    if (Load(SocketState.SocketConnected) == 0) return 0;
    if (data == nullptr || length <= 0) return 0;
    net::Handle h = SocketState.socket.load();
    if (h == 0) return 0;
    if (net::Sockets().Send(h, data, length) < 0) {
        const int error = net::Sockets().LastError();
        ReadAndClearError();
        if (g_aborted.load() == 0) LoseLink("a send failed, error " + std::to_string(error));
    }
    return 0;
}

void MA2_SockClose() {
    if (Load(SocketState.SocketConnected) != 0 || SocketState.socket.load() != 0) {
        CloseHandle();
        Store(SocketState.SocketConnected, 0);
        Store(SocketState.ConnectInProgress, 0);
    }
}

std::int32_t MA2_SockWaitReadable(std::int32_t timeout_ms) {
    net::Handle h = SocketState.socket.load();
    if (h == 0) return -1;
    return net::Sockets().WaitReadable(h, timeout_ms);
}

std::int32_t MA2_SockWaitReadableOrWake(net::Handle wake, std::int32_t timeout_ms) {
    net::Handle h = SocketState.socket.load();
    if (h == 0) return -1;
    return net::Sockets().WaitReadableOrWake(h, wake, timeout_ms);
}

void AbortConsoleExchanges() {
    g_aborted.store(1);
    net::Handle h = SocketState.socket.load();
    if (h != 0) net::Sockets().Shutdown(h);
}

void StopLinkAttempt() {
    g_attempt_stopped.store(true);
    std::lock_guard<std::mutex> hold(g_attempt_mutex);
    if (g_attempt_wake != 0) net::Sockets().Wake(g_attempt_wake);
}

bool LinkAttemptStopped() {
    return g_attempt_stopped.load();
}

bool ConsoleExchangesAborted() {
    return g_aborted.load() != 0;
}

void EndingLink(bool ending) {
    g_ending.store(ending);
}

bool EndCloseNotice(int wait_ms) {
    std::unique_lock<std::mutex> hold(g_notice.mutex);
    const bool ended = g_notice.ended.wait_for(hold, std::chrono::milliseconds(wait_ms),
                                               [] { return !g_notice.open; });
    std::thread thread = std::move(g_notice.thread);
    hold.unlock();
    if (!thread.joinable()) return true;
    if (ended) {
        thread.join();
    } else {
        // Still on screen after the toolkit's end (a system box it cannot close): the process
        // ends it.
        thread.detach();
    }
    return ended;
}

void ResetSocketState() {
    CloseHandle();
    Store(SocketState.SocketConnected, 0);
    Store(SocketState.ConnectInProgress, 0);
    SocketState.endpoint_address = 0;
    SocketState.endpoint_port = 0;
    SocketState.address.clear();
    g_aborted.store(0);
    g_ending.store(false);
    {
        // Once given a wake stays given: a fresh run gets a fresh one.
        std::lock_guard<std::mutex> hold(g_attempt_mutex);
        if (g_attempt_wake != 0) net::Sockets().CloseWake(g_attempt_wake);
        g_attempt_wake = 0;
        g_attempt_stopped.store(false);
    }
    EndCloseNotice(1000);
    g_port.store(kConsolePort);
}

namespace net {
namespace {
std::atomic<SocketApi*> g_api{nullptr};
}
SocketApi& Sockets() {
    SocketApi* api = g_api.load(std::memory_order_acquire);
    return api ? *api : PlatformSockets();
}
void SetSockets(SocketApi* api) {
    g_api.store(api, std::memory_order_release);
}
}  // namespace net

}  // namespace surfmix
