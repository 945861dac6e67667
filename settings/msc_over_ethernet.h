// The console's MSC carried over the network instead of a MIDI device: the device name that
// chooses it for MSC_OUT_DEV or MSC_IN_DEV ("MSC over Ethernet, port 6004"), read and written as
// plain functions, so that the settings file's layout stays as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace surfmix {

inline constexpr char kMscOverEthernetPrefix[] = "MSC over Ethernet, port ";
// The console's own MSC ports as its set-up offers them: the bridge sends to its In port and
// listens where its Out port sends.
inline constexpr std::uint16_t kConsoleMscInPort = 6004;
inline constexpr std::uint16_t kConsoleMscOutPort = 6005;

// The UDP port of a device name of exactly that form (decimal 1..65535, no sign, no leading
// zero, nothing after it); empty for any other name, which is a MIDI device's.
std::optional<std::uint16_t> MscOverEthernetPort(std::string_view device_name);
// The device name that chooses the network at `port`.
std::string MscOverEthernetName(std::uint16_t port);

}  // namespace surfmix
