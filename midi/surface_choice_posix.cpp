// Linux: the surface under the names its MIDI layers give hardware ports.
#include "midi/discovery.h"

namespace surfmix::midi {

int ChooseSurfacePort(const std::vector<std::string>& names) {
    return ChooseSurfaceHardwarePort(names);
}

}  // namespace surfmix::midi
