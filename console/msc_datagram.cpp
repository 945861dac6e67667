/*
 * Packs MSC SysEx into framed datagrams and takes them apart again, and reads the address text
 * that says where the console is. Nothing here keeps state between calls. BuildMscDatagram copies
 * into a buffer the caller supplies, while ParseMscDatagram copies nothing and answers with a
 * pointer into the received bytes. Address text is trimmed before it is parsed or compared, so
 * blanks around a setting do not matter.
 */
#include "console/msc_datagram.h"

#include <algorithm>
#include <cstring>

namespace surfmix::net {
namespace {

constexpr std::uint8_t kMagic[8] = {'G', 'M', 'A', 0, 'M', 'S', 'C', 0};
// F0 7F <device> 02 <format> <command> F7: nothing shorter is an MSC message.
constexpr std::size_t kShortestSysEx = 7;

}  // namespace

std::size_t BuildMscDatagram(const std::uint8_t* sysex, std::size_t length, std::uint8_t* out,
                             std::size_t capacity) {
    const std::size_t size = kMscDatagramHeader + length;
    if (sysex == nullptr || length > kMscDatagramMaxSysEx || size > capacity) return 0;
    std::memcpy(out, kMagic, sizeof kMagic);
    // Lowest byte first whatever the machine's byte order: a 7-byte SysEx gives size 12 + 7 = 19,
    // written as 19, 0, 0, 0.
    for (int i = 0; i < 4; ++i)
        out[8 + i] = static_cast<std::uint8_t>((size >> (8 * i)) & 0xFF);
    std::memcpy(out + kMscDatagramHeader, sysex, length);
    return size;
}

const char* DatagramFaultName(DatagramFault fault) {
    switch (fault) {
        case DatagramFault::kNone:
            return "well formed";
        case DatagramFault::kShort:
            return "too short";
        case DatagramFault::kTooBig:
            return "too big";
        case DatagramFault::kMagic:
            return "not GMA/MSC";
        case DatagramFault::kLength:
            return "a length that does not fit";
        case DatagramFault::kNoSysEx:
            return "no SysEx from F0 to F7";
    }
    return "?";
}

MscDatagramIn ParseMscDatagram(const std::uint8_t* data, std::size_t size) {
    MscDatagramIn in;
    // Comes first because the reads of the magic, the length field and sysex[0] below rely on it;
    // 19 bytes is the least that passes.
    if (data == nullptr || size < kMscDatagramHeader + kShortestSysEx) {
        in.fault = DatagramFault::kShort;
        return in;
    }
    if (size > kMscDatagramMax) {
        in.fault = DatagramFault::kTooBig;
        return in;
    }
    if (std::memcmp(data, kMagic, sizeof kMagic) != 0) {
        in.fault = DatagramFault::kMagic;
        return in;
    }
    // Put together lowest byte first, as BuildMscDatagram writes it. For a 19-byte datagram a
    // field of 19 or 18 passes.
    std::uint32_t field = 0;
    for (int i = 0; i < 4; ++i)
        field |= static_cast<std::uint32_t>(data[8 + i]) << (8 * i);
    // Compared as unsigned: a negative length is a huge one and fits no datagram.
    if (field != size && field != size - 1) {
        in.fault = DatagramFault::kLength;
        return in;
    }
    const std::uint8_t* sysex = data + kMscDatagramHeader;
    const std::size_t left = size - kMscDatagramHeader;
    const std::uint8_t* end = std::find(sysex, sysex + left, std::uint8_t{0xF7});
    if (sysex[0] != 0xF0 || end == sysex + left) {
        in.fault = DatagramFault::kNoSysEx;
        return in;
    }
    // Points into the caller's buffer, so the result is good only as long as those bytes are.
    in.sysex = sysex;
    // The F7 itself counts: found at index 6 it gives length 7. Bytes after it are ignored.
    in.length = static_cast<std::size_t>(end - sysex) + 1;
    return in;
}

std::string_view TrimmedAddress(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

namespace {

// Folds only A to Z by hand, so the locale plays no part.
bool IsLocalhost(std::string_view text) {
    constexpr std::string_view name = "localhost";
    if (text.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != name[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
    text = TrimmedAddress(text);
    if (IsLocalhost(text)) text = "127.0.0.1";
    std::uint8_t bytes[4] = {};
    int part = 0;
    std::size_t i = 0;
    while (part < 4) {
        std::size_t digits = 0;
        unsigned value = 0;
        // Reads up to four digits, one more than allowed, so that "0005" is refused by its count;
        // value stays at 9999 or less and cannot overflow.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
        bytes[part++] = static_cast<std::uint8_t>(value);
        if (part < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    // Network order: the first byte first in memory.
    std::uint32_t address = 0;
    std::memcpy(&address, bytes, sizeof address);
    return address;
}

bool ConsoleIsThisMachine(std::string_view text) {
    text = TrimmedAddress(text);
    return IsLocalhost(text) || text == "127.0.0.1";
}

}  // namespace surfmix::net
