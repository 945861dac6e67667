// Winsock behind the console link's socket interface.
#include <winsock2.h>
// after winsock2.h, which it needs
#include <mstcpip.h>

#include <algorithm>
#include <atomic>

#include "console/socket.h"
#include "console/socket_api.h"

namespace surfmix {
namespace net {
namespace {

constexpr int kBacklog = 8;

SOCKET Sock(Handle h) {
    return static_cast<SOCKET>(h);
}

// Splits milliseconds for select: 2500 becomes 2,500,000 microseconds, then 2 s and 500,000. A
// negative time becomes zero, so select only polls; callers wanting no limit must go through
// WaitInSlices.
timeval Timeout(int timeout_ms) {
    timeval tv{0, (timeout_ms < 0 ? 0 : timeout_ms) * 1000};
    tv.tv_sec = tv.tv_usec / 1000000;
    tv.tv_usec %= 1000000;
    return tv;
}

// Winsock 1.1 waits on sockets only, so a wake is a flag looked at between slices of at most
// kWakeBoundMs: runs wait(slice) until it gives non-zero (returned as it is), the wake is given
// (2) or timeout_ms (-1: no limit) has passed (0).
template <typename Wait>
int WaitInSlices(Handle wake, int timeout_ms, Wait&& wait) {
    // The handle is the pointer OpenWake made, so it must stay open until the wait returns.
    // Nothing here clears the flag: a wake given before the wait still counts, and later waits on
    // that handle return 2 at once.
    const auto* given = reinterpret_cast<std::atomic<bool>*>(wake);
    const DWORD start = ::GetTickCount();
    for (;;) {
        if (given->load()) return 2;
        int slice = kWakeBoundMs;
        if (timeout_ms >= 0) {
            // The unsigned subtraction survives the tick count's wrap: from 0xFFFFFFF0 to 0x10 is
            // 32 ms.
            const int left = timeout_ms - static_cast<int>(::GetTickCount() - start);
            if (left <= 0) return 0;
            // The last slice shrinks to what is left, so the wait does not overshoot by a whole
            // bound.
            slice = std::min(slice, left);
        }
        const int r = wait(slice);
        if (r != 0) return r;
    }
}

// An IPv4 endpoint: address in network order, port in host order.
sockaddr_in Endpoint(std::uint32_t address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address;
    return a;
}

// Probes after 4 s of silence, then every 2 s. The number of probes before the connection is
// given up is the system's own (ten on current versions), so a dead peer takes longer here.
int KeepAlive(SOCKET s) {
    BOOL one = TRUE;
    if (::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one),
                     sizeof one) != 0) {
        return -1;
    }
    // On, first probe after 4000 ms, then 2000 ms apart.
    tcp_keepalive values{1, 4000, 2000};
    DWORD returned = 0;
    if (::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                   nullptr) != 0) {
        ::WSASetLastError(0);  // the system's own timing then; the option itself is on
    }
    return 0;
}

// Keeps no state of its own: a socket handle is the SOCKET value, a wake handle a pointer to a
// heap flag, and 0 means none for both.
class Winsock : public SocketApi {
  public:
    Handle OpenTcp() override {
        SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // A valid SOCKET is never 0 in practice; 0 would read as "none", so it counts as failure.
        return s == INVALID_SOCKET ? 0 : static_cast<Handle>(s);
    }
    int SetOption(Handle s, Option option) override {
        if (option == Option::NonBlocking) {
            u_long on = 1;
            return ::ioctlsocket(Sock(s), FIONBIO, &on) == 0 ? 0 : -1;
        }
        BOOL one = TRUE;
        if (option == Option::KeepAlive) return KeepAlive(Sock(s));
        // What remains are plain BOOL switches. A new Option value needs its own case here, or it
        // would set SO_DEBUG.
        const int level = option == Option::NoDelay ? IPPROTO_TCP : SOL_SOCKET;
        const int name = option == Option::NoDelay        ? TCP_NODELAY
                         : option == Option::ReuseAddress ? SO_REUSEADDR
                                                          : SO_DEBUG;
        return ::setsockopt(Sock(s), level, name, reinterpret_cast<const char*>(&one),
                            sizeof one) == 0
                   ? 0
                   : -1;
    }
    int Connect(Handle s, std::uint32_t address, std::uint16_t port) override {
        sockaddr_in a = Endpoint(address, port);
        return ::connect(Sock(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : -1;
    }
    // Gives 0 when connected, 2 when woken and -1 on failure or timeout. The socket is
    // non-blocking only during the attempt and is left blocking afterwards, even if it was
    // non-blocking before. It stays open on every outcome, so closing it is up to the caller.
    int ConnectOrWake(Handle s, std::uint32_t address, std::uint16_t port, Handle w,
                      int timeout_ms) override {
        if (w == 0) return -1;
        u_long on = 1;
        if (::ioctlsocket(Sock(s), FIONBIO, &on) != 0) return -1;
        sockaddr_in a = Endpoint(address, port);
        int result = 0;
        if (::connect(Sock(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            result = -1;
            // This error means the connection is under way; any other has already settled the
            // attempt.
            if (::WSAGetLastError() == WSAEWOULDBLOCK) {
                const int r = WaitInSlices(w, timeout_ms, [&](int slice) {
                    // select overwrites its sets, so they are built afresh for each slice.
                    fd_set write_set;
                    fd_set error_set;
                    FD_ZERO(&write_set);
                    FD_ZERO(&error_set);
                    FD_SET(Sock(s), &write_set);
                    // Winsock reports a refused or failed connection in the error set, not the
                    // write set; without it a failure would look like silence until the timeout.
                    FD_SET(Sock(s), &error_set);
                    timeval tv = Timeout(slice);
                    const int n = ::select(0, nullptr, &write_set, &error_set, &tv);
                    if (n == SOCKET_ERROR || FD_ISSET(Sock(s), &error_set)) return -1;
                    return n > 0 ? 1 : 0;
                });
                // A timeout (0) becomes -1 here, because 0 means connected to the caller.
                result = r == 1 ? 0 : r == 2 ? 2 : -1;
            }
        }
        u_long off = 0;
        // A socket stuck in non-blocking mode is no success, but a wake or an earlier failure
        // keeps its own result.
        if (::ioctlsocket(Sock(s), FIONBIO, &off) != 0 && result == 0) result = -1;
        return result;
    }
    // On failure count is left untouched. Larger amounts are capped, since 0x80000000 would turn
    // negative in 32 signed bits.
    int Pending(Handle s, std::int32_t* count) override {
        u_long n = 0;
        if (s == 0 || ::ioctlsocket(Sock(s), FIONREAD, &n) != 0) return -1;
        *count = n > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<std::int32_t>(n);
        return 0;
    }
    // For a non-zero size, 0 means the peer has closed its side in an orderly way.
    int Receive(Handle s, char* buffer, int size) override {
        int n = ::recv(Sock(s), buffer, size, 0);
        return n == SOCKET_ERROR ? -1 : n;
    }
    // On a non-blocking socket fewer bytes than length may be taken; the caller sends the rest.
    int Send(Handle s, const char* data, int length) override {
        int n = ::send(Sock(s), data, length, 0);
        return n == SOCKET_ERROR ? -1 : n;
    }
    // A closed connection also counts as readable, and Receive then gives 0.
    int WaitReadable(Handle s, int timeout_ms) override {
        if (s == 0) return -1;
        fd_set read_set;
        FD_ZERO(&read_set);
        FD_SET(Sock(s), &read_set);
        timeval tv = Timeout(timeout_ms);
        int r = ::select(0, &read_set, nullptr, nullptr, &tv);
        if (r == SOCKET_ERROR) return -1;
        return r > 0 ? 1 : 0;
    }
    // Winsock 1.1 waits on sockets only, so the wake is a flag looked at between bounded waits.
    Handle OpenWake() override { return reinterpret_cast<Handle>(new std::atomic<bool>(false)); }
    // May be called from another thread; the waiting one notices at its next look at the flag.
    void Wake(Handle w) override {
        if (w != 0) reinterpret_cast<std::atomic<bool>*>(w)->store(true);
    }
    // Frees the flag, so no wait or Wake may still be using the handle.
    void CloseWake(Handle w) override { delete reinterpret_cast<std::atomic<bool>*>(w); }
    int WaitReadableOrWake(Handle s, Handle w, int timeout_ms) override {
        if (s == 0 || w == 0) return -1;
        return WaitInSlices(w, timeout_ms, [&](int slice) { return WaitReadable(s, slice); });
    }
    void Shutdown(Handle s) override { ::shutdown(Sock(s), SD_BOTH); }
    void Close(Handle s) override { ::closesocket(Sock(s)); }
    int LastError() override { return ::WSAGetLastError(); }
    void ClearError() override { ::WSASetLastError(0); }
    // Takes numeric IPv4 text only, without name lookup; unreadable text gives INADDR_NONE, the
    // same value as 255.255.255.255.
    std::uint32_t ParseAddress(const std::string& text) override {
        return ::inet_addr(text.c_str());
    }

    int Listen(Handle s, std::uint32_t address, std::uint16_t port,
               std::uint16_t* bound_port) override {
        sockaddr_in a = Endpoint(address, port);
        if (::bind(Sock(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
        if (::listen(Sock(s), kBacklog) != 0) return -1;
        // With port 0 the system picks a free port, and this is how the caller learns which.
        if (bound_port != nullptr) {
            sockaddr_in bound{};
            int length = sizeof bound;
            if (::getsockname(Sock(s), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
                return -1;
            }
            *bound_port = ntohs(bound.sin_port);
        }
        return 0;
    }
    Handle Accept(Handle s) override {
        SOCKET c = ::accept(Sock(s), nullptr, nullptr);
        return c == INVALID_SOCKET ? 0 : static_cast<Handle>(c);
    }
    int WaitAny(Readiness* sockets, int count, int timeout_ms) override {
        // A Winsock fd_set holds FD_SETSIZE sockets and FD_SET silently drops any beyond that.
        if (sockets == nullptr || count <= 0 || count > FD_SETSIZE) return -1;
        fd_set read_set;
        fd_set write_set;
        FD_ZERO(&read_set);
        FD_ZERO(&write_set);
        for (int i = 0; i < count; ++i) {
            if (sockets[i].socket == 0) return -1;
            sockets[i].readable = sockets[i].writable = false;
            FD_SET(Sock(sockets[i].socket), &read_set);
            // Asked for only on request: an idle connection is nearly always writable and would
            // end every wait at once.
            if (sockets[i].write) FD_SET(Sock(sockets[i].socket), &write_set);
        }
        timeval tv = Timeout(timeout_ms);
        if (::select(0, &read_set, &write_set, nullptr, &tv) == SOCKET_ERROR) return -1;
        int ready = 0;
        for (int i = 0; i < count; ++i) {
            sockets[i].readable = FD_ISSET(Sock(sockets[i].socket), &read_set) != 0;
            sockets[i].writable = FD_ISSET(Sock(sockets[i].socket), &write_set) != 0;
            // A socket ready both ways counts once.
            if (sockets[i].readable || sockets[i].writable) ++ready;
        }
        return ready;
    }
    // The last error is per thread and later calls can change it, so ask straight after the failed
    // call.
    bool WouldBlock() override { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
};

}  // namespace

SocketApi& PlatformSockets() {
    static Winsock api;
    return api;
}

}  // namespace net

bool SocketLayerStart() {
    // Must succeed before any other Winsock call, and each success needs its own SocketLayerStop.
    WSADATA data;
    return ::WSAStartup(MAKEWORD(1, 1), &data) == 0;
}

void SocketLayerStop() {
    ::WSACleanup();
}

}  // namespace surfmix
