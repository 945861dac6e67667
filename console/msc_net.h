// The console's MSC over the network, beside the Telnet link: with MSC_OUT_DEV "MSC over
// Ethernet, port N" each SET the dispatcher would put on the console's MIDI output goes as one
// datagram to IP_Address at port N; with MSC_IN_DEV so, the datagrams that come to port N from
// the console's address take the road of the console's MIDI input. The platform's sockets sit
// behind net::DatagramApi (console/datagram_api.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "console/datagram_api.h"
#include "console/msc_datagram.h"

namespace surfmix {

struct MscNetCounts {
    std::uint64_t sent = 0;            // datagrams the network took
    std::uint64_t unsent = 0;          // SETs lost to a failed send or a socket not open
    std::uint64_t taken = 0;           // the console's datagrams handed to the core
    std::uint64_t from_elsewhere = 0;  // datagrams of another sender, dropped
    std::array<std::uint64_t, net::kDatagramFaults> malformed{};  // dropped, by fault
    std::uint64_t Dropped() const;
};

// Starts each direction that the stored device names (ConsoleOutName, ConsoleInName) put on the
// network, towards and from the console at ConsoleAddress: the sender is installed in the
// translation, the receiver's thread started. A socket that will not open is said once and
// tried again by MscOverEthernetPass. Main thread, after the MIDI ports and before the
// dispatcher; nothing happens when neither name is the network's.
void StartMscOverEthernet(net::DatagramApi& api);
// One pass of the main loop: a socket that failed or would not open is opened again, at the
// device watch's pace (at most once a second); said once it works.
void MscOverEthernetPass();
// Ends the receiver and closes both sockets (shutdown, after the dispatcher stopped). Traces the
// counts.
void StopMscOverEthernet();

// The directions started.
bool MscOutOverEthernet();
bool MscInOverEthernet();
MscNetCounts MscOverEthernetCounts();

}  // namespace surfmix
