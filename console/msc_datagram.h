// The console's MSC over the network, as plain functions: one UDP datagram per message, the
// 4 bytes "GMA" 0, the 4 bytes "MSC" 0, a 32-bit little-endian length, then the MSC SysEx exactly
// as on a cable (F0 7F ... F7); and whose datagrams count as the console's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace surfmix::net {

inline constexpr std::size_t kMscDatagramHeader = 12;
// A SysEx as long as the console input's buffers take on a cable; anything longer is no SET.
inline constexpr std::size_t kMscDatagramMaxSysEx = 128;
inline constexpr std::size_t kMscDatagramMax = kMscDatagramHeader + kMscDatagramMaxSysEx;

// Writes the datagram carrying `sysex` into `out` and returns its size; the length field holds
// the whole datagram's size, which is what the console reads. 0 when it does not fit `capacity`
// or the SysEx is longer than kMscDatagramMaxSysEx.
std::size_t BuildMscDatagram(const std::uint8_t* sysex, std::size_t length, std::uint8_t* out,
                             std::size_t capacity);

// Why a received datagram was dropped.
enum class DatagramFault {
    kNone,
    kShort,    // shorter than the header and the shortest SysEx
    kTooBig,   // longer than any MSC message the bridge takes
    kMagic,    // not "GMA" 0 "MSC" 0
    kLength,   // a length field that is neither the datagram's size nor its size less one
    kNoSysEx,  // no F0 right after the header, or no F7 before the datagram ends
};
inline constexpr int kDatagramFaults = 6;
const char* DatagramFaultName(DatagramFault fault);

// The SysEx a datagram of `size` bytes carries: from its F0 to the first F7, bounded by the
// datagram's own size whatever its length field says. Writers disagree on the field: the whole
// size and the size less one are both taken.
struct MscDatagramIn {
    DatagramFault fault = DatagramFault::kNone;
    const std::uint8_t* sysex = nullptr;
    std::size_t length = 0;
};
MscDatagramIn ParseMscDatagram(const std::uint8_t* data, std::size_t size);

// Dotted IPv4 text ("10.0.0.5") to an address in network order; "localhost" is 127.0.0.1. Empty
// for anything else (the console link takes dotted addresses only, too).
std::optional<std::uint32_t> ParseIpv4(std::string_view text);
std::string_view TrimmedAddress(std::string_view text);
// True when the settings name the console by this machine's loopback (127.0.0.1 or localhost):
// the console then runs here and may send from any of this machine's addresses.
bool ConsoleIsThisMachine(std::string_view text);

}  // namespace surfmix::net
