// The narrow set of platform datagram calls the console's MSC over the network uses, behind one
// interface so that BSD sockets and Winsock share the roads (console/msc_net.*), and tests can
// run them on an in-memory network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace surfmix::net {

// What a receive gave when it did not give a datagram.
inline constexpr int kReceiveWoken = -2;   // Wake() was called
inline constexpr int kReceiveFailed = -1;  // the socket failed; ErrorText() says why

// One UDP socket over IPv4. Addresses in network order, ports in host order.
class DatagramSocket {
  public:
    virtual ~DatagramSocket() = default;
    // Sends one datagram; the bytes sent, or kReceiveFailed.
    virtual int SendTo(const std::uint8_t* data, std::size_t size, std::uint32_t address,
                       std::uint16_t port) = 0;
    // Waits for the next datagram or a wake and returns the datagram's whole size (more than
    // `capacity` for one cut to fit), with its sender in `from`; kReceiveWoken or kReceiveFailed.
    // Asleep meanwhile.
    virtual int ReceiveOrWake(std::uint8_t* data, std::size_t capacity, std::uint32_t* from) = 0;
    // Ends the receive another thread waits in, or the next one; any thread, any time.
    virtual void Wake() = 0;
    // The last failure of this socket, for the trace.
    virtual std::string ErrorText() = 0;
};

class DatagramApi {
  public:
    virtual ~DatagramApi() = default;
    // A socket bound at `address`:`port`; address 0 is every address of this machine, and both
    // 0 make one for sending, wherever the system puts it. Null when that fails, with the reason
    // in `error`.
    virtual std::unique_ptr<DatagramSocket> Open(std::uint32_t address, std::uint16_t port,
                                                 std::string* error) = 0;
    // True when `address` is one of this machine's (a socket can be bound to it).
    virtual bool IsLocalAddress(std::uint32_t address) = 0;
};

// BSD sockets or Winsock; Winsock must be started (SocketLayerStart) before it is used.
DatagramApi& PlatformDatagrams();

}  // namespace surfmix::net
