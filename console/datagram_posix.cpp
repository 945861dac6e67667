// BSD sockets behind the datagram interface.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console/datagram_api.h"

namespace surfmix::net {
namespace {

sockaddr_in Endpoint(std::uint32_t address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address;
    return a;
}

class PosixDatagramSocket final : public DatagramSocket {
  public:
    PosixDatagramSocket(int fd, int wake) : fd_(fd), wake_(wake) {}
    ~PosixDatagramSocket() override {
        ::close(fd_);
        ::close(wake_);
    }
    int SendTo(const std::uint8_t* data, std::size_t size, std::uint32_t address,
               std::uint16_t port) override {
        const sockaddr_in to = Endpoint(address, port);
        ssize_t n;
        do {
            n = ::sendto(fd_, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return Failed();
        return static_cast<int>(n);
    }
    int ReceiveOrWake(std::uint8_t* data, std::size_t capacity, std::uint32_t* from) override {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            const int r = ::poll(p, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return Failed();
            if (p[1].revents != 0) return kReceiveWoken;
            sockaddr_in sender{};
            socklen_t length = sizeof sender;
            // MSG_TRUNC: the whole size of a datagram too big for the buffer, so it is known
            // for what it is.
            const ssize_t n = ::recvfrom(fd_, data, capacity, MSG_TRUNC | MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&sender), &length);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            // An ICMP error queued by the system for an earlier datagram is no failure of ours.
            if (n < 0 && (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH))
                continue;
            if (n < 0) return Failed();
            if (from != nullptr) *from = sender.sin_addr.s_addr;
            return static_cast<int>(n);
        }
    }
    void Wake() override {
        const std::uint64_t one = 1;
        ssize_t n;
        do {
            n = ::write(wake_, &one, sizeof one);  // never read back: the wake stays given
        } while (n < 0 && errno == EINTR);
    }
    std::string ErrorText() override { return error_; }

  private:
    int Failed() {
        error_ = std::strerror(errno);
        return kReceiveFailed;
    }
    int fd_;
    int wake_;
    std::string error_;
};

class PosixDatagrams final : public DatagramApi {
  public:
    std::unique_ptr<DatagramSocket> Open(std::uint32_t address, std::uint16_t port,
                                         std::string* error) override {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return Fail(error, -1);
        // A socket bound at every address receives the console's broadcasts as they are.
        if (port != 0 || address != 0) {
            const sockaddr_in at = Endpoint(address, port);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
                return Fail(error, fd);
            }
        }
        const int wake = ::eventfd(0, EFD_CLOEXEC);
        if (wake < 0) return Fail(error, fd);
        return std::make_unique<PosixDatagramSocket>(fd, wake);
    }
    bool IsLocalAddress(std::uint32_t address) override {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const sockaddr_in a = Endpoint(address, 0);
        const bool local = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return local;
    }

  private:
    static std::unique_ptr<DatagramSocket> Fail(std::string* error, int fd) {
        if (error != nullptr) *error = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
};

}  // namespace

DatagramApi& PlatformDatagrams() {
    static PosixDatagrams api;
    return api;
}

}  // namespace surfmix::net
