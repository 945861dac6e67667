// RtMidi's input callback of the ALSA layer, as RtMidi's own thread may call it while a port is
// being closed: the callback's user pointer already cleared, or no message.
#include <gtest/gtest.h>

#include <vector>

#include "drivers/device_platform.h"

namespace surfmix::midi {
namespace {

TEST(AlsaInput, ACallWithoutItsPortOrMessageDoesNothing) {
    std::vector<unsigned char> note{0x90, 60, 100};
    OnAlsaInput(0.0, &note, nullptr);
    OnAlsaInput(0.0, nullptr, nullptr);
}

}  // namespace
}  // namespace surfmix::midi
