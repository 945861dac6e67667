// Windows: the surface by the prefix of its device name, the last match winning; the console's
// ports by the stored names, the first match winning; names as the system's 32-byte field holds
// them.
#include "midi/discovery.h"

namespace surfmix::midi {

int ChooseSurfacePort(const std::vector<std::string>& names) {
    return ChooseSurfacePortByPrefix(names);
}

int ChooseConsolePort(const std::vector<std::string>& names, std::string_view stored, bool input) {
    return ChooseConsolePortByName(names, stored, input);
}

std::size_t DeviceNameLimit() {
    return kDeviceNameLength - 1;
}

}  // namespace surfmix::midi
