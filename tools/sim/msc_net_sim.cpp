/*
 * Carries MSC SysEx in datagrams between the simulated console and the bridge. Outgoing messages
 * get a tag and a length in front; incoming ones are read on a thread of their own, counted,
 * checked and passed to the handler without their header. The factory sets everything up before it
 * starts that thread, so Run reads the socket and the handler without a lock. Only the length
 * convention and the counters are atomic, as other threads may touch them meanwhile.
 */
#include "tools/sim/msc_net_sim.h"

#include "console/msc_datagram.h"

namespace surfmix::sim {

Bytes ConsoleDatagram(const Bytes& sysex, bool length_less_one) {
    Bytes body = sysex;
    // That writer puts a zero byte before a SET's F7, which the console takes.
    const bool set = body.size() >= 11 && body[0] == 0xF0 && body[5] == 0x06;
    if (length_less_one && set) body.insert(body.end() - 1, 0x00);
    const std::uint32_t size = static_cast<std::uint32_t>(net::kMscDatagramHeader + body.size());
    const std::uint32_t length = length_less_one ? size - 1 : size;
    Bytes d = {'G', 'M', 'A', 0, 'M', 'S', 'C', 0};
    // Least significant byte first: a length of 300 goes out as 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        d.push_back(static_cast<std::uint8_t>((length >> (8 * i)) & 0xFF));
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

NetworkPorts::~NetworkPorts() {
    // Run blocks in the receive, so it is woken before the join, which would otherwise wait on it.
    if (socket_) socket_->Wake();
    if (reader_.joinable()) reader_.join();
}

void NetworkPorts::Send(const Bytes& message) {
    if (message.empty() || message[0] != 0xF0) return;
    const Bytes d = ConsoleDatagram(message, less_one_.load());
    socket_->SendTo(d.data(), d.size(), to_, out_port_);
}

void NetworkPorts::Run() {
    std::uint8_t data[2048];
    for (;;) {
        std::uint32_t from = 0;
        const int n = socket_->ReceiveOrWake(data, sizeof data, &from);
        if (n < 0) return;
        const auto at = Clock::now();
        received_.fetch_add(1);
        // Held to the buffer, so parsing and the length check stay inside data whatever count the
        // socket reports.
        const std::size_t size = std::min(static_cast<std::size_t>(n), sizeof data);
        const net::MscDatagramIn in = net::ParseMscDatagram(data, size);
        // The console reads the whole size; the size less one would be the bridge's fault.
        const bool whole = size >= 12 && (data[8] | (data[9] << 8) | (data[10] << 16) |
                                          (static_cast<std::uint32_t>(data[11]) << 24)) == size;
        if (in.fault != net::DatagramFault::kNone || !whole) {
            malformed_.fetch_add(1);
            continue;
        }
        if (handler_) handler_(Bytes(in.sysex, in.sysex + in.length), at, 0);
    }
}

std::unique_ptr<NetworkPorts> OpenNetworkPorts(const NetworkPortsOptions& options,
                                               ReceiveHandler handler, std::string* error) {
    const auto address = net::ParseIpv4(options.address);
    const auto to = net::ParseIpv4(options.to);
    if (!address || !to) {
        if (error) *error = "no IPv4 address: " + options.address + " / " + options.to;
        return nullptr;
    }
    std::string why;
    auto socket = net::PlatformDatagrams().Open(*address, options.in_port, &why);
    if (!socket) {
        if (error)
            *error = "cannot bind " + options.address + ":" + std::to_string(options.in_port) +
                     " (" + why + ")";
        return nullptr;
    }
    std::unique_ptr<NetworkPorts> ports(new NetworkPorts);
    ports->handler_ = std::move(handler);
    ports->socket_ = std::move(socket);
    ports->to_ = *to;
    ports->out_port_ = options.out_port;
    ports->less_one_.store(options.length_less_one);
    // Started last, when the fields Run uses are set. The raw pointer stays good because the
    // destructor joins the thread.
    ports->reader_ = std::thread([p = ports.get()] { p->Run(); });
    return ports;
}

}  // namespace surfmix::sim
