// The narrow set of platform socket calls the console link uses, behind one interface so that
// BSD sockets and Winsock share the transport code, and tests can make single calls fail.
#pragma once

#include <cstdint>
#include <string>

namespace surfmix::net {

// A platform socket; 0 means none (the POSIX layer keeps descriptor + 1 so that 0 stays free).
using Handle = std::uintptr_t;

// NonBlocking: sends and receives that cannot go on at once fail, and WouldBlock() says so.
// NoDelay: small writes leave at once instead of waiting to be joined with the next.
// KeepAlive: a peer that died without closing (power cut, cable pulled) is found within about
// kKeepAliveDeadMs where the platform lets the probes be timed, and later where it does not.
enum class Option { ReuseAddress, Debug, NonBlocking, NoDelay, KeepAlive };

inline constexpr int kKeepAliveDeadMs = 10000;

// The longest a wait may take to see a wake that was given.
inline constexpr int kWakeBoundMs = 250;

// One socket of a wait on several: what is asked for, and what the wait found.
struct Readiness {
    Handle socket = 0;
    bool write = false;     // also wait until it takes a send; reading is always waited for
    bool readable = false;  // data, end of stream, a waiting connection or an error
    bool writable = false;
};

class SocketApi {
  public:
    virtual ~SocketApi() = default;
    // A blocking IPv4 TCP socket, or 0.
    virtual Handle OpenTcp() = 0;
    // 0 on success, -1 on failure.
    virtual int SetOption(Handle socket, Option option) = 0;
    // Blocks until connected (0) or failed (-1). Address in network order, port in host order.
    virtual int Connect(Handle socket, std::uint32_t address, std::uint16_t port) = 0;
    // Bytes received and waiting; 0 on success, -1 when the query fails.
    virtual int Pending(Handle socket, std::int32_t* count) = 0;
    // One receive: bytes received, 0 when the peer closed, -1 on error.
    virtual int Receive(Handle socket, char* buffer, int size) = 0;
    // One send: bytes sent or -1. Never raises a signal.
    virtual int Send(Handle socket, const char* data, int length) = 0;
    // Waits at most timeout_ms for data, end of stream or an error: 1 readable, 0 not, -1 failed.
    virtual int WaitReadable(Handle socket, int timeout_ms) = 0;
    // A wake-up another thread can give to a waiting reader (the listener's stop); 0 on failure.
    // Once given it stays given: every later wait on it returns at once.
    virtual Handle OpenWake() = 0;
    virtual void Wake(Handle wake) = 0;
    virtual void CloseWake(Handle wake) = 0;
    // Waits at most timeout_ms (-1: no limit) until the socket is readable (1) or the wake is
    // given (2); 0 when the time ran out, -1 on failure. Where the platform cannot wait on both
    // at once, it looks at the wake at least every kWakeBoundMs.
    virtual int WaitReadableOrWake(Handle socket, Handle wake, int timeout_ms) = 0;
    // Connects like Connect, but gives up after timeout_ms (-1) or once the wake is given (2);
    // 0 when connected, the socket blocking again. Lets a background connect never hold up a
    // shutdown. The default cannot be interrupted: it connects blocking.
    virtual int ConnectOrWake(Handle socket, std::uint32_t address, std::uint16_t port,
                              Handle /*wake*/, int /*timeout_ms*/) {
        return Connect(socket, address, port);
    }
    // Ends both directions; a thread blocked in a receive on it returns.
    virtual void Shutdown(Handle socket) = 0;
    virtual void Close(Handle socket) = 0;
    virtual int LastError() = 0;
    virtual void ClearError() = 0;
    // Dotted IPv4 text to an address in network order; an invalid text gives 0xFFFFFFFF.
    virtual std::uint32_t ParseAddress(const std::string& text) = 0;

    // Serving, for the console simulator. The bridge itself only connects, so in-memory fakes
    // may keep these defaults, which fail.
    // Binds to address:port (address in network order, port in host order, 0 picks a free one)
    // and listens: 0, or -1 on failure. The port in use goes to *bound_port when given.
    virtual int Listen(Handle /*socket*/, std::uint32_t /*address*/, std::uint16_t /*port*/,
                       std::uint16_t* /*bound_port*/) {
        return -1;
    }
    // The next connection waiting on a listening socket (blocking), or 0.
    virtual Handle Accept(Handle /*socket*/) { return 0; }
    // Waits at most timeout_ms until one of the sockets is ready and marks those that are:
    // the number marked, 0 when none, -1 on failure.
    virtual int WaitAny(Readiness* /*sockets*/, int /*count*/, int /*timeout_ms*/) { return -1; }
    // The last failed send or receive only found a non-blocking socket not ready.
    virtual bool WouldBlock() { return false; }
};

// The platform's own implementation.
SocketApi& PlatformSockets();
// The implementation in use; tests install a wrapper that fails chosen calls (nullptr restores).
SocketApi& Sockets();
void SetSockets(SocketApi* api);

}  // namespace surfmix::net
