#include "settings/msc_over_ethernet.h"

namespace surfmix {

std::optional<std::uint16_t> MscOverEthernetPort(std::string_view device_name) {
    constexpr std::string_view prefix = kMscOverEthernetPrefix;
    if (device_name.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view digits = device_name.substr(prefix.size());
    // Five digits at most: a longer run cannot be a port and must not overflow the sum.
    if (digits.empty() || digits.size() > 5 || digits[0] == '0') return std::nullopt;
    unsigned port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

std::string MscOverEthernetName(std::uint16_t port) {
    return kMscOverEthernetPrefix + std::to_string(port);
}

}  // namespace surfmix
