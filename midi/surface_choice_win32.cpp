// Windows: the surface by the prefix of its device name, the last match winning.
#include "midi/discovery.h"

namespace surfmix::midi {

int ChooseSurfacePort(const std::vector<std::string>& names) {
    return ChooseSurfacePortByPrefix(names);
}

}  // namespace surfmix::midi
