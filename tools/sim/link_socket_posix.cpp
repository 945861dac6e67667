/*
 * Implements the link's socket calls on POSIX TCP sockets bound to loopback. Listen and Accept
 * turn a descriptor into a handle by adding one, the other calls turn it back through Raw, and 0
 * is left to mean none. The calls share no state, so a caller must itself keep a handle from being
 * closed while another thread uses it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tools/sim/link_socket.h"

namespace surfmix::sim::net {
namespace {
// Descriptor 0 is valid, so it travels as handle 1. Handle 0 must not get here, as it would become
// -1.
int Raw(Handle h) {
    return static_cast<int>(h - 1);
}
}  // namespace

void Startup() {}
void Cleanup() {}

Handle Listen(std::uint16_t port, std::uint16_t* actual) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return 0;
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(s);
        return 0;
    }
    *actual = ntohs(a.sin_port);
    return static_cast<Handle>(s) + 1;
}

Handle Accept(Handle listener) {
    int s = ::accept(Raw(listener), nullptr, nullptr);
    if (s < 0) return 0;
    int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return static_cast<Handle>(s) + 1;
}

Handle WaitReadable(Handle a, Handle b, int ms) {
    // poll skips a negative descriptor, so an absent handle needs no special case.
    pollfd fds[2] = {{a ? Raw(a) : -1, POLLIN, 0}, {b ? Raw(b) : -1, POLLIN, 0}};
    if (::poll(fds, 2, ms) <= 0) return 0;
    // A hang-up or error counts as readable, so that the caller's next Receive reports it.
    if (a && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return a;
    if (b && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) return b;
    return 0;
}

long Receive(Handle h, void* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::recv(Raw(h), buffer, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

bool SendAll(Handle h, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and by default end
        // the process.
        ssize_t n = ::send(Raw(h), p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void Close(Handle h) {
    if (h != 0) ::close(Raw(h));
}

}  // namespace surfmix::sim::net
