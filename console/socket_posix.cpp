// BSD sockets behind the console link's socket interface.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <vector>

#include "console/socket.h"
#include "console/socket_api.h"

namespace surfmix {
namespace net {
namespace {

constexpr int kBacklog = 8;

// Undoes the shift of HandleOf. Handle 0 gives descriptor -1, which the system calls refuse, so a
// missing socket fails instead of reaching descriptor 0.
int Fd(Handle h) {
    return static_cast<int>(h) - 1;
}

// Descriptor 0 is valid, so handles are shifted by one: descriptor 0 becomes handle 1, and a
// failed call's -1 becomes 0, none.
Handle HandleOf(int fd) {
    return fd < 0 ? 0 : static_cast<Handle>(fd) + 1;
}

// An IPv4 endpoint: address in network order, port in host order.
sockaddr_in Endpoint(std::uint32_t address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address;
    return a;
}

// Probes after 4 s of silence, then every 2 s; three unanswered ones end the connection. Data
// left unacknowledged ends it after the same time.
int KeepAlive(int fd) {
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) return -1;
    // The time to find a dead peer is 4 + 3 * 2 = 10 s, which has to agree with kKeepAliveDeadMs
    // (10000). The results of these timing calls are ignored: if one is refused, probing still
    // runs with the system's own timing.
    int idle = 4;
    int interval = 2;
    int count = 3;
    // In milliseconds, unlike the three probe settings, which are in seconds and a count.
    unsigned user_timeout = kKeepAliveDeadMs;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
    return 0;
}

// Holds no state of its own: a call turns its handle into a descriptor and leaves the reason of a
// failure in errno, where LastError and WouldBlock find it.
class PosixSockets : public SocketApi {
  public:
    // Close-on-exec: a process started from this one (a test's peer) must not keep the
    // console's port.
    Handle OpenTcp() override {
        return HandleOf(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    }
    int SetOption(Handle s, Option option) override {
        int one = 1;
        if (option == Option::NonBlocking) {
            // The present flags are read first, since F_SETFL replaces the whole set and would
            // clear the others.
            int flags = ::fcntl(Fd(s), F_GETFL, 0);
            return flags >= 0 && ::fcntl(Fd(s), F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : -1;
        }
        if (option == Option::ReuseAddress) {
            return ::setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 ? 0 : -1;
        }
        if (option == Option::NoDelay) {
            return ::setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 ? 0 : -1;
        }
        if (option == Option::KeepAlive) return KeepAlive(Fd(s));
        // Debug tracing needs extra privileges here; without them the link works the same.
        if (::setsockopt(Fd(s), SOL_SOCKET, SO_DEBUG, &one, sizeof one) != 0) errno = 0;
        return 0;
    }
    int Connect(Handle s, std::uint32_t address, std::uint16_t port) override {
        sockaddr_in a = Endpoint(address, port);
        int r;
        do {
            r = ::connect(Fd(s), reinterpret_cast<sockaddr*>(&a), sizeof a);
        } while (r != 0 && errno == EINTR);
        return r == 0 ? 0 : -1;
    }
    int ConnectOrWake(Handle s, std::uint32_t address, std::uint16_t port, Handle w,
                      int timeout_ms) override {
        // Makes the socket non-blocking, starts the connect, then sleeps in poll on the socket and
        // the wake together. The original flags come back at the end.
        const int fd = Fd(s);
        const int flags = ::fcntl(fd, F_GETFL, 0);
        // A wake is required: poll skips a negative descriptor, so handle 0 would leave a wait
        // that nothing could end.
        if (flags < 0 || w == 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
        sockaddr_in a = Endpoint(address, port);
        int result = 0;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            result = -1;
            // An interrupted connect goes on in the background just like one in progress, so both
            // are waited for rather than started again.
            if (errno == EINPROGRESS || errno == EINTR) {
                pollfd p[2] = {{fd, POLLOUT, 0}, {Fd(w), POLLIN, 0}};
                int r;
                do {
                    r = ::poll(p, 2, timeout_ms < 0 ? -1 : timeout_ms);
                } while (r < 0 && errno == EINTR);
                // The wake is looked at first, so a stop wins even when the connection completed
                // at the same moment. The socket stays open on 2 and on -1; closing it is the
                // caller's part.
                if (r > 0 && p[1].revents != 0) {
                    result = 2;
                } else if (r > 0) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    // Poll only tells that the attempt is over, not how it went. SO_ERROR holds
                    // the outcome: 0 is connected, otherwise the reason, which is put in errno for
                    // LastError.
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                        error == 0) {
                        result = 0;
                    } else {
                        errno = error;
                    }
                } else if (r == 0) {
                    // A poll that runs out of time sets no errno, so the reason is supplied here.
                    errno = ETIMEDOUT;
                }
            }
        }
        // Later receives count on a blocking socket, so a connection whose flags cannot be
        // restored is reported as failed. A result of 2 or -1 stays as it is.
        if (::fcntl(fd, F_SETFL, flags) != 0 && result == 0) result = -1;
        return result;
    }
    int Pending(Handle s, std::int32_t* count) override {
        int n = 0;
        // On failure *count is left untouched. At the end of the stream the query still succeeds
        // with 0, so only a receive can tell a closed connection from a quiet one.
        if (s == 0 || ::ioctl(Fd(s), FIONREAD, &n) != 0) return -1;
        *count = n;
        return 0;
    }
    int Receive(Handle s, char* buffer, int size) override {
        ssize_t n;
        do {
            n = ::recv(Fd(s), buffer, static_cast<size_t>(size), 0);
        } while (n < 0 && errno == EINTR);
        return n < 0 ? -1 : static_cast<int>(n);
    }
    int Send(Handle s, const char* data, int length) override {
        ssize_t n;
        do {
            // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise
            // SIGPIPE, which ends the process by default.
            n = ::send(Fd(s), data, static_cast<size_t>(length), MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n < 0 ? -1 : static_cast<int>(n);
    }
    int WaitReadable(Handle s, int timeout_ms) override {
        if (s == 0) return -1;
        pollfd p{Fd(s), POLLIN, 0};
        // Poll takes a negative time as no limit; here it becomes 0, a single look without
        // waiting.
        int r = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
        // A signal cuts the wait short and counts as nothing readable, so 0 can come before
        // timeout_ms has passed.
        if (r < 0) return errno == EINTR ? 0 : -1;
        if (r == 0) return 0;
        if (p.revents & POLLNVAL) return -1;
        return 1;  // data, end of stream (POLLHUP) or a pending error: a receive will not block
    }
    // Non-blocking, so that Wake cannot hang on a full counter: the write then fails with EAGAIN,
    // the loop ends, and the counter is non-zero anyway.
    Handle OpenWake() override { return HandleOf(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }
    void Wake(Handle w) override {
        if (w == 0) return;
        // An eventfd accepts only writes of at least eight bytes, hence the 64-bit type.
        const std::uint64_t one = 1;
        // Never read back: the counter stays non-zero, so the wake stays given.
        ssize_t n;
        do {
            n = ::write(Fd(w), &one, sizeof one);
        } while (n < 0 && errno == EINTR);
    }
    void CloseWake(Handle w) override {
        if (w != 0) ::close(Fd(w));
    }
    int WaitReadableOrWake(Handle s, Handle w, int timeout_ms) override {
        if (s == 0 || w == 0) return -1;
        pollfd p[2] = {{Fd(s), POLLIN, 0}, {Fd(w), POLLIN, 0}};
        int r;
        do {
            // Only a wait without a limit is resumed after a signal. A limited one returns 0 early
            // instead of starting its full time again.
            r = ::poll(p, 2, timeout_ms < 0 ? -1 : timeout_ms);
        } while (r < 0 && errno == EINTR && timeout_ms < 0);
        if (r < 0) return errno == EINTR ? 0 : -1;
        if (r == 0) return 0;
        if ((p[0].revents | p[1].revents) & POLLNVAL) return -1;
        // Checked before the socket, so a console that keeps sending cannot hide a request to
        // stop.
        if (p[1].revents != 0) return 2;
        return 1;
    }
    void Shutdown(Handle s) override { ::shutdown(Fd(s), SHUT_RDWR); }
    void Close(Handle s) override { ::close(Fd(s)); }
    // errno belongs to the calling thread and later calls may overwrite it: read it on the thread
    // that saw the failure, before any other socket call.
    int LastError() override { return errno; }
    void ClearError() override { errno = 0; }
    std::uint32_t ParseAddress(const std::string& text) override {
        return ::inet_addr(text.c_str());
    }

    int Listen(Handle s, std::uint32_t address, std::uint16_t port,
               std::uint16_t* bound_port) override {
        sockaddr_in a = Endpoint(address, port);
        if (::bind(Fd(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
        if (::listen(Fd(s), kBacklog) != 0) return -1;
        // With port 0 the system picks the port during bind, so the real one has to be read back
        // from the socket.
        if (bound_port != nullptr) {
            sockaddr_in bound{};
            socklen_t length = sizeof bound;
            if (::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
                return -1;
            }
            *bound_port = ntohs(bound.sin_port);
        }
        return 0;
    }
    Handle Accept(Handle s) override {
        int fd;
        do {
            // Close-on-exec is not inherited from the listening socket and has to be asked for
            // again on each connection.
            fd = ::accept4(Fd(s), nullptr, nullptr, SOCK_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        return HandleOf(fd);
    }
    int WaitAny(Readiness* sockets, int count, int timeout_ms) override {
        if (sockets == nullptr || count <= 0) return -1;
        std::vector<pollfd> p(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            // One empty entry refuses the whole call, before anything is waited for.
            if (sockets[i].socket == 0) return -1;
            sockets[i].readable = sockets[i].writable = false;
            p[i] = pollfd{Fd(sockets[i].socket),
                          static_cast<short>(POLLIN | (sockets[i].write ? POLLOUT : 0)), 0};
        }
        int r = ::poll(p.data(), static_cast<nfds_t>(count), timeout_ms < 0 ? 0 : timeout_ms);
        if (r < 0) return errno == EINTR ? 0 : -1;
        int ready = 0;
        for (int i = 0; i < count; ++i) {
            const short e = p[i].revents;
            if (e & POLLNVAL) return -1;
            // An error or hang-up lets the next call on the socket return at once, as select does.
            sockets[i].readable = (e & (POLLIN | POLLHUP | POLLERR)) != 0;
            // Hang-ups and errors are reported even when not asked for, so writable is also tied
            // to the caller's request.
            sockets[i].writable = sockets[i].write && (e & (POLLOUT | POLLHUP | POLLERR)) != 0;
            // Counts sockets, not conditions: one that is both readable and writable adds 1.
            if (sockets[i].readable || sockets[i].writable) ++ready;
        }
        return ready;
    }
    bool WouldBlock() override { return errno == EAGAIN || errno == EWOULDBLOCK; }
};

}  // namespace

SocketApi& PlatformSockets() {
    // Built on the first call, which the language makes safe between threads, and shared by all
    // callers.
    static PosixSockets api;
    return api;
}

}  // namespace net

bool SocketLayerStart() {
    return true;
}
void SocketLayerStop() {}

}  // namespace surfmix
