// The one TCP connection to the console's command line: connect (with the retry question),
// bytes waiting, receive, send, close. It carries raw bytes and interprets nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "console/socket_api.h"

namespace surfmix {

inline constexpr std::uint16_t kConsolePort = 30000;

struct SocketStateRecord {
    // Atomic so that a shutdown that releases a waiting exchange can read it without a lock.
    std::atomic<net::Handle> socket{0};
    std::uint32_t endpoint_address = 0;  // network order
    std::uint16_t endpoint_port = 0;     // host order
    std::atomic<std::uint8_t> SocketConnected{0};
    std::atomic<std::uint8_t> ConnectInProgress{0};
    std::string address;  // trimmed address text of the current attempt; main thread only
};
extern SocketStateRecord SocketState;

// Winsock start (version 1.1) and cleanup; nothing to do on other platforms.
bool SocketLayerStart();
void SocketLayerStop();

// The address text as a connect uses it: leading and trailing spaces removed.
std::string TrimSpaces(const std::string& text);
// Ends both directions, then closes: a reader asleep on the socket wakes.
void CloseConsoleSocket(net::Handle socket);

// The console's port; tests use their own server's port (default kConsolePort).
void SetConsolePort(std::uint16_t port);
std::uint16_t ConsolePort();

// 1 connected, 0 not (after asking the user whether to try again on each failed connect; at
// once, without asking, after StopLinkAttempt).
std::uint8_t MA2_SockConnect(const std::string& address);
// Bytes waiting (> 0), 0 when none, -1 when the query fails (also with no socket open).
std::int32_t MA2_SockDataAvailable();
// Bytes received (1..size) or -1. A connection closed by the console or failing is a lost
// link: closed, reported once, and handed to the reconnect.
std::int32_t MA2_SocketGetData(char* buffer, std::int32_t size);
// Always 0; sends nothing while not connected. A failed send is a lost link.
std::int32_t MA2_SockSend(const char* data, std::int32_t length);
void MA2_SockClose();
// Waits at most timeout_ms until a receive would not block: 1 readable, 0 not, -1 no socket or
// failure. Lets readers sleep until the console writes instead of polling on a fixed beat.
std::int32_t MA2_SockWaitReadable(std::int32_t timeout_ms);
// The same, ending early (2) once `wake` is given (net::SocketApi::Wake); timeout_ms -1 waits
// without a limit. Lets a reader sleep until the console writes or it is asked to stop.
std::int32_t MA2_SockWaitReadableOrWake(net::Handle wake, std::int32_t timeout_ms);

// A stop asked for while the link is made on the main thread (the first attempt, with a window):
// that attempt's connect and handshake end at once, nothing asks whether to try again, and no
// attempt starts after it. Any thread; it stays asked until ResetSocketState.
void StopLinkAttempt();
bool LinkAttemptStopped();

// Releases every exchange waiting on the console without taking ConsoleLock (shutdown, when the
// dispatcher has not ended in time): afterwards exchanges and commands fail at once.
void AbortConsoleExchanges();
bool ConsoleExchangesAborted();

// The bridge ends the link itself (shutdown): a send or receive that fails from now on closes
// the socket quietly, with no message and no reconnect.
void EndingLink(bool ending);

// The closed-connection message is shown on a thread of its own, once per loss. Waits at most
// wait_ms for one on screen to be answered (shutdown, after the toolkit answered every box it
// holds; tests); true when none is left.
bool EndCloseNotice(int wait_ms);

// Closes any socket and clears the state, the abort flag and the port (tests; fresh runs).
void ResetSocketState();

}  // namespace surfmix
