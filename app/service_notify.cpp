#include "app/service_notify.h"

#include <cstdlib>
#include <mutex>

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
#include "translate/event_queue.h"

namespace surfmix {
namespace {

// Main thread only.
struct Notifier {
    std::string address;  // empty: nothing is sent
    std::optional<std::uint32_t> ping_ms;
    bool ready = false;
    ServiceStatus sent;
    std::uint32_t last_ping = 0;
    bool probe_owed = false;       // a probe is to be posted once QueueLock is free
    std::uint64_t probe_done = 0;  // the handled count that shows the last probe handled
};
Notifier g_notifier;

void Send(const std::string& message) {
#ifndef _WIN32
    if (g_notifier.address.empty()) return;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    g_notifier.address.copy(to.sun_path, sizeof to.sun_path);
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + g_notifier.address.size());
    // A manager that is gone or busy must not hold the main loop: never wait.
    (void)sendto(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&to), length);
    close(fd);
#else
    (void)message;
#endif
}

// An empty record: the dispatcher handles it like any other, doing nothing, so its count proves
// the dispatcher took it in and sent everything queued before it since. Never waits for QueueLock.
void PostProbe() {
    std::unique_lock<std::recursive_mutex> hold(QueueLock, std::try_to_lock);
    if (!hold.owns_lock()) return;  // QueueLock is busy: the next pass tries again
    PostEvent([](ControlEvent&) {});
    g_notifier.probe_done = midi::CoreRequestsPosted();
    g_notifier.probe_owed = false;
}

}  // namespace

std::string StatusMessage(const ServiceStatus& status) {
    std::string text = "STATUS=";
    text += status.surface_present ? "surface present" : "waiting for the surface";
    text += status.console_linked ? ", console linked" : ", console retrying";
    text += ", page " + std::to_string(status.page);
    return text;
}

std::string ReadyMessage(const ServiceStatus& status) {
    return "READY=1\n" + StatusMessage(status);
}

std::optional<std::string> NotifySocketAddress(const char* value) {
    if (value == nullptr) return std::nullopt;
    std::string address(value);
    // sun_path holds 108 bytes; a path needs its NUL, an abstract name does not.
    constexpr std::size_t kPathRoom = 108;
    if (address.size() >= 2 && address[0] == '@') {
        address[0] = '\0';
        if (address.size() > kPathRoom) return std::nullopt;
        return address;
    }
    if (address.empty() || address[0] != '/' || address.size() >= kPathRoom) return std::nullopt;
    return address;
}

std::optional<std::uint32_t> WatchdogPingMs(const char* usec, const char* pid, long self) {
    if (usec == nullptr || *usec == '\0') return std::nullopt;
    if (pid != nullptr && *pid != '\0') {
        char* end = nullptr;
        const long long owner = std::strtoll(pid, &end, 10);
        if (*end != '\0' || owner != self) return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long long us = std::strtoull(usec, &end, 10);
    if (*end != '\0' || us == 0 || usec[0] == '-') return std::nullopt;
    const unsigned long long ms = us / 2000;
    // A day is far beyond any sensible watchdog; the tick count is 32 bits.
    if (ms > 86400000ULL) return std::nullopt;
    return static_cast<std::uint32_t>(ms == 0 ? 1 : ms);
}

ServiceStatus CurrentServiceStatus() {
    ServiceStatus s;
    s.surface_present = midi::SurfaceIn.load() != 0 && midi::SurfaceOut.load() != 0;
    s.console_linked = IsLinkUp() && Load(SocketState.SocketConnected) != 0;
    s.page = Load(CurrentPage);
    return s;
}

void StartServiceNotify() {
    g_notifier = Notifier{};
#ifndef _WIN32
    const auto address = NotifySocketAddress(std::getenv("NOTIFY_SOCKET"));
    if (!address) return;
    g_notifier.address = *address;
    g_notifier.ping_ms =
        WatchdogPingMs(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), getpid());
#endif
}

void NotifyReady() {
    if (g_notifier.address.empty()) return;
    g_notifier.sent = CurrentServiceStatus();
    Send(ReadyMessage(g_notifier.sent));
    g_notifier.ready = true;
    g_notifier.last_ping = TickCount();
    g_notifier.probe_owed = g_notifier.ping_ms.has_value();
    if (g_notifier.probe_owed) PostProbe();
}

void ServiceNotifyPass() {
    if (!g_notifier.ready) return;
    const ServiceStatus now_status = CurrentServiceStatus();
    if (!(now_status == g_notifier.sent)) {
        g_notifier.sent = now_status;
        Send(StatusMessage(now_status));
    }
    if (!g_notifier.ping_ms) return;
    if (g_notifier.probe_owed) PostProbe();
    const std::uint32_t now = TickCount();
    if (TicksSince(g_notifier.last_ping, now) < *g_notifier.ping_ms) return;
    // The main loop is here; the dispatcher has kept going since the last ping only if the
    // probe posted then has been handled.
    if (g_notifier.probe_owed || midi::CoreRequestsHandled() < g_notifier.probe_done) return;
    Send(kWatchdogMessage);
    g_notifier.last_ping = now;
    g_notifier.probe_owed = true;
    PostProbe();
}

void NotifyStopping() {
    if (!g_notifier.ready) return;
    Send(kStoppingMessage);
    g_notifier.ready = false;
}

void ResetServiceNotify() {
    g_notifier = Notifier{};
}

}  // namespace surfmix
