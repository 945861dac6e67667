// Linux: the surface under the names its MIDI layers give hardware ports; device names whole,
// the console's found again under another sequencer client number.
#include "midi/discovery.h"

namespace surfmix::midi {

int ChooseSurfacePort(const std::vector<std::string>& names) {
    return ChooseSurfaceHardwarePort(names);
}

int ChooseConsolePort(const std::vector<std::string>& names, std::string_view stored, bool input) {
    return ChooseConsoleSequencerPort(names, stored, input);
}

std::size_t DeviceNameLimit() {
    return std::string_view::npos;
}

}  // namespace surfmix::midi
