// The console's MSC over the network, as the simulator plays it: a socket at the console's
// address and MSC In port that reads the bridge's datagrams, and sends the console's own to the
// bridge's port in either length convention.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "console/datagram_api.h"
#include "tools/sim/midi_sim.h"

namespace surfmix::sim {

struct NetworkPortsOptions {
    std::string address = "127.0.0.1";  // the console's own: its datagrams come from here
    std::uint16_t in_port = 0;          // its MSC In port, where the bridge sends
    std::uint16_t out_port = 0;         // its MSC Out port, where the bridge listens
    std::string to = "127.0.0.1";       // where the bridge runs
    // The other writers' form: the size less one in the length field, and a zero byte between a
    // SET's value and its F7.
    bool length_less_one = false;
};

class NetworkPorts : public MidiPorts {
  public:
    ~NetworkPorts() override;
    // Sends one SysEx to the bridge as a datagram; other messages have no datagram and are left.
    void Send(const Bytes& message) override;
    void SetLengthLessOne(bool less_one) { less_one_.store(less_one); }
    // Datagrams that came from the bridge, and those among them that were not well formed.
    std::uint64_t Received() const { return received_.load(); }
    std::uint64_t Malformed() const { return malformed_.load(); }

  private:
    friend std::unique_ptr<NetworkPorts> OpenNetworkPorts(const NetworkPortsOptions&,
                                                          ReceiveHandler, std::string*);
    void Run();
    ReceiveHandler handler_;
    std::unique_ptr<net::DatagramSocket> socket_;
    std::uint32_t to_ = 0;
    std::uint16_t out_port_ = 0;
    std::atomic<bool> less_one_{false};
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> malformed_{0};
    std::thread reader_;
};

// Null with a reason when an address is no dotted IPv4 address or the socket cannot be bound.
std::unique_ptr<NetworkPorts> OpenNetworkPorts(const NetworkPortsOptions& options,
                                               ReceiveHandler handler, std::string* error);

// One datagram of `sysex` in the console's form: the whole size as its length, or the other
// writers' (see NetworkPortsOptions::length_less_one).
Bytes ConsoleDatagram(const Bytes& sysex, bool length_less_one);

}  // namespace surfmix::sim
