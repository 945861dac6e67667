/*
 * Implements the link's socket calls on Winsock, with sockets bound to loopback. Startup has to
 * come before the first socket call, with one Cleanup for it at the end. Handles are the SOCKET
 * value plus one, undone by Raw, which leaves 0 to mean none.
 */
#include <winsock2.h>

#include "tools/sim/link_socket.h"

namespace surfmix::sim::net {
namespace {
SOCKET Raw(Handle h) {
    return static_cast<SOCKET>(h - 1);
}
}  // namespace

void Startup() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
}
void Cleanup() {
    ::WSACleanup();
}

Handle Listen(std::uint16_t port, std::uint16_t* actual) {
    // SO_REUSEADDR stays unset here: on Windows it lets a second socket bind a port that is
    // already in use.
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::closesocket(s);
        return 0;
    }
    *actual = ntohs(a.sin_port);
    return static_cast<Handle>(s) + 1;
}

Handle Accept(Handle listener) {
    SOCKET s = ::accept(Raw(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return 0;
    BOOL on = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return static_cast<Handle>(s) + 1;
}

Handle WaitReadable(Handle a, Handle b, int ms) {
    fd_set set;
    FD_ZERO(&set);
    if (a) FD_SET(Raw(a), &set);
    if (b) FD_SET(Raw(b), &set);
    // select takes seconds and microseconds: 50 ms becomes 0 s and 50000 us, 1200 ms becomes 1 s
    // and 200000 us.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    // Winsock ignores the first argument. On return the set holds just the ready sockets.
    if (::select(0, &set, nullptr, nullptr, &tv) <= 0) return 0;
    if (a && FD_ISSET(Raw(a), &set)) return a;
    if (b && FD_ISSET(Raw(b), &set)) return b;
    return 0;
}

long Receive(Handle h, void* buffer, std::size_t size) {
    return ::recv(Raw(h), static_cast<char*>(buffer), static_cast<int>(size), 0);
}

bool SendAll(Handle h, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // send may take fewer bytes than offered, so the loop goes on from the first unsent one.
        int n = ::send(Raw(h), p, static_cast<int>(size), 0);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void Close(Handle h) {
    if (h != 0) ::closesocket(Raw(h));
}

}  // namespace surfmix::sim::net
