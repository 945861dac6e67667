#include "console/socket.h"

#include "core/state.h"
#include "ui/ui.h"

namespace surfmix {

SocketStateRecord SocketState;

namespace {

std::atomic<std::uint16_t> g_port{kConsolePort};
std::atomic<std::uint8_t> g_aborted{0};
std::atomic<std::uint8_t> g_close_notice_pending{0};
thread_local bool t_defer_close_notice = false;

const char kLinkTitle[] = "MA2-Link";

// Errors are read and cleared but reach nobody: the caller's result tells what happened.
void ReadAndClearError() {
    net::SocketApi& api = net::Sockets();
    (void)api.LastError();
    api.ClearError();
}

std::string TrimSpaces(const std::string& text) {
    std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    std::size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

void ShowCloseNotice() {
    ui::Ui().ShowMessage(kLinkTitle, "The connection to MA2 was closed from the console.",
                         ui::Buttons::Ok);
}

void CloseHandle() {
    net::Handle h = SocketState.socket.exchange(0);
    if (h != 0) net::Sockets().Close(h);
}

}  // namespace

void SetConsolePort(std::uint16_t port) {
    g_port.store(port);
}

std::uint8_t MA2_SockConnect(const std::string& address) {
    net::SocketApi& api = net::Sockets();
    const std::string trimmed = TrimSpaces(address);
    SocketState.endpoint_address = api.ParseAddress(trimmed);
    SocketState.endpoint_port = g_port.load();
    for (;;) {
        if (Load(SocketState.SocketConnected) != 0 || SocketState.socket.load() != 0) {
            CloseHandle();
        }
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
        if (api.Connect(h, SocketState.endpoint_address, SocketState.endpoint_port) == 0) {
            Store(SocketState.SocketConnected, 1);
            Store(SocketState.ConnectInProgress, 0);
            return 1;
        }
        ReadAndClearError();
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
    if (n == 0) {
        // A shutdown that released this read is not the console closing the connection.
        if (g_aborted.load() != 0) return -1;
        MA2_SockClose();
        if (t_defer_close_notice) {
            g_close_notice_pending.store(1);
        } else {
            ShowCloseNotice();
        }
        return -1;
    }
    if (n < 0) {
        ReadAndClearError();
        return -1;
    }
    return n;
}

std::int32_t MA2_SockSend(const char* data, std::int32_t length) {
    if (Load(SocketState.SocketConnected) == 0) return 0;
    if (data == nullptr || length <= 0) return 0;
    net::Handle h = SocketState.socket.load();
    if (h == 0) return 0;
    if (net::Sockets().Send(h, data, length) < 0) ReadAndClearError();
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

bool ConsoleExchangesAborted() {
    return g_aborted.load() != 0;
}

void DeferCloseNotice(bool defer) {
    t_defer_close_notice = defer;
}

void ShowDeferredCloseNotice() {
    if (g_close_notice_pending.exchange(0) != 0) ShowCloseNotice();
}

void ResetSocketState() {
    CloseHandle();
    Store(SocketState.SocketConnected, 0);
    Store(SocketState.ConnectInProgress, 0);
    SocketState.endpoint_address = 0;
    SocketState.endpoint_port = 0;
    SocketState.address.clear();
    g_aborted.store(0);
    g_close_notice_pending.store(0);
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
