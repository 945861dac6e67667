// Telling a service manager how the bridge is: ready, what it waits for, and that it is alive.
// The datagram protocol of the service manager's notification socket, written by hand: one
// datagram of "KEY=value" lines to the socket named by NOTIFY_SOCKET. Nothing is sent, and
// nothing wakes, when that variable is unset; the watchdog only when WATCHDOG_USEC asks for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace surfmix {

// What the status line says.
struct ServiceStatus {
    bool surface_present = false;  // both surface ports open
    bool console_linked = false;   // logged in and connected
    int page = 1;
    bool operator==(const ServiceStatus&) const = default;
};

// --- message building (pure) ---
// "STATUS=surface present, console linked, page 3"; "STATUS=waiting for the surface, console
// retrying, page 1".
std::string StatusMessage(const ServiceStatus& status);
// READY=1 with the status as it stands, in one datagram.
std::string ReadyMessage(const ServiceStatus& status);
inline constexpr const char* kWatchdogMessage = "WATCHDOG=1";
inline constexpr const char* kStoppingMessage = "STOPPING=1\nSTATUS=stopping";
// The socket address from NOTIFY_SOCKET: a path ("/run/...") as it is, an abstract name ("@...")
// with its leading NUL; nothing for an unset, empty, relative or too long value.
std::optional<std::string> NotifySocketAddress(const char* value);
// How often to ping, in ms: half of WATCHDOG_USEC (at least 1), when that is set to a positive
// number and WATCHDOG_PID is unset or names this process; nothing otherwise.
std::optional<std::uint32_t> WatchdogPingMs(const char* usec, const char* pid, long self);

// --- the notifier (main thread) ---
// Reads the environment (NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID). Call once at start.
void StartServiceNotify();
// Start-up is through: READY=1 with the status, and the watchdog begins.
void NotifyReady();
// One pass of the main loop: a changed status is sent; when a ping is due and the dispatcher
// handled the probe posted after the last one, WATCHDOG=1 goes and a new probe is posted (an
// empty record, posted only when QueueLock is free). A dispatcher stuck in a send never
// gets past the probe, so the pings stop and the service manager restarts the bridge.
void ServiceNotifyPass();
// Shutdown begins.
void NotifyStopping();
// Forgets everything (tests).
void ResetServiceNotify();

// The status as the shared state holds it now.
ServiceStatus CurrentServiceStatus();

}  // namespace surfmix
