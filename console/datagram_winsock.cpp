// Winsock behind the datagram interface. A receive waits on two events, the socket's and the
// wake's, so it sleeps until either is given.
#include <winsock2.h>
// after winsock2.h, which they need
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <string>
#include <vector>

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

constexpr int kSendTries = 50;

std::string CodeText(int code) {
    return "Winsock error " + std::to_string(code);
}

class WinsockDatagramSocket final : public DatagramSocket {
  public:
    WinsockDatagramSocket(SOCKET s, WSAEVENT readable, WSAEVENT wake)
        : s_(s), readable_(readable), wake_(wake) {}
    ~WinsockDatagramSocket() override {
        ::closesocket(s_);
        ::WSACloseEvent(readable_);
        ::WSACloseEvent(wake_);
    }
    int SendTo(const std::uint8_t* data, std::size_t size, std::uint32_t address,
               std::uint16_t port) override {
        const sockaddr_in to = Endpoint(address, port);
        for (int tries = 0;; ++tries) {
            const int n = ::sendto(s_, reinterpret_cast<const char*>(data), static_cast<int>(size),
                                   0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            if (n != SOCKET_ERROR) return n;
            const int code = ::WSAGetLastError();
            // Non-blocking since the event select: a full send buffer is waited out, at most
            // about 50 ms, so a stack that takes nothing fails the send instead of holding the
            // sender.
            if (code == WSAEWOULDBLOCK && tries < kSendTries) {
                ::Sleep(tries == 0 ? 0 : 1);
                continue;
            }
            return Failed(code);
        }
    }
    int ReceiveOrWake(std::uint8_t* data, std::size_t capacity, std::uint32_t* from) override {
        for (;;) {
            sockaddr_in sender{};
            int length = sizeof sender;
            const int n = ::recvfrom(s_, reinterpret_cast<char*>(data), static_cast<int>(capacity),
                                     0, reinterpret_cast<sockaddr*>(&sender), &length);
            if (n != SOCKET_ERROR) {
                if (from != nullptr) *from = sender.sin_addr.s_addr;
                return n;
            }
            const int code = ::WSAGetLastError();
            if (code == WSAEMSGSIZE) {
                // Cut to the buffer: too big, whatever its whole size was.
                if (from != nullptr) *from = sender.sin_addr.s_addr;
                return static_cast<int>(capacity) + 1;
            }
            // An ICMP error for an earlier datagram is no failure of ours.
            if (code == WSAECONNRESET || code == WSAENETRESET) continue;
            if (code != WSAEWOULDBLOCK) return Failed(code);
            WSAEVENT events[2] = {wake_, readable_};
            const DWORD r = ::WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
            if (r == WSA_WAIT_EVENT_0) return kReceiveWoken;
            if (r == WSA_WAIT_EVENT_0 + 1) {
                WSANETWORKEVENTS news{};
                ::WSAEnumNetworkEvents(s_, readable_, &news);  // resets the socket's event
                continue;
            }
            return Failed(::WSAGetLastError());
        }
    }
    void Wake() override { ::WSASetEvent(wake_); }
    std::string ErrorText() override { return error_; }

  private:
    int Failed(int code) {
        error_ = CodeText(code);
        return kReceiveFailed;
    }
    SOCKET s_;
    WSAEVENT readable_;
    WSAEVENT wake_;
    std::string error_;
};

class WinsockDatagrams final : public DatagramApi {
  public:
    std::unique_ptr<DatagramSocket> Open(std::uint32_t address, std::uint16_t port,
                                         std::string* error) override {
        const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (s == INVALID_SOCKET) return Fail(error, s);
        // No SO_BROADCAST: a socket bound at every address receives broadcasts without it, and
        // nothing here sends one.
        if (port != 0 || address != 0) {
            const sockaddr_in at = Endpoint(address, port);
            if (::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
                return Fail(error, s);
            }
        }
        WSAEVENT readable = ::WSACreateEvent();
        WSAEVENT wake = ::WSACreateEvent();
        if (readable == WSA_INVALID_EVENT || wake == WSA_INVALID_EVENT ||
            ::WSAEventSelect(s, readable, FD_READ) != 0) {
            const int code = ::WSAGetLastError();
            if (readable != WSA_INVALID_EVENT) ::WSACloseEvent(readable);
            if (wake != WSA_INVALID_EVENT) ::WSACloseEvent(wake);
            ::closesocket(s);
            if (error != nullptr) *error = CodeText(code);
            return nullptr;
        }
        return std::make_unique<WinsockDatagramSocket>(s, readable, wake);
    }
    // The addresses of this machine's adapters, as the system lists them: a bind tells nothing
    // under Wine, which binds a datagram socket at an address no adapter has.
    bool IsLocalAddress(std::uint32_t address) override {
        if ((ntohl(address) >> 24) == 127) return true;  // the loopback network
        ULONG size = 16384;
        std::vector<unsigned char> buffer;
        ULONG r = ERROR_BUFFER_OVERFLOW;
        for (int tries = 0; tries < 3 && r == ERROR_BUFFER_OVERFLOW; ++tries) {
            buffer.resize(size);
            r = ::GetAdaptersAddresses(
                AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
        }
        if (r != NO_ERROR) return false;
        for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
             a = a->Next) {
            for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
                const sockaddr* sa = u->Address.lpSockaddr;
                if (sa != nullptr && sa->sa_family == AF_INET &&
                    reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr == address) {
                    return true;
                }
            }
        }
        return false;
    }

  private:
    static std::unique_ptr<DatagramSocket> Fail(std::string* error, SOCKET s) {
        if (error != nullptr) *error = CodeText(::WSAGetLastError());
        if (s != INVALID_SOCKET) ::closesocket(s);
        return nullptr;
    }
};

}  // namespace

DatagramApi& PlatformDatagrams() {
    static WinsockDatagrams api;
    return api;
}

}  // namespace surfmix::net
