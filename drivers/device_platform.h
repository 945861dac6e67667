// The real MIDI device layers; each platform build contains its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "midi/device.h"

namespace surfmix::midi {

#ifdef _WIN32
// Windows: winmm, passed through.
std::unique_ptr<MidiDriver> MakeWinmmDriver();
#else
// Linux: the ALSA sequencer's devices, then JACK's when a server runs, in one index space (the
// order discovery and the stored device names rely on).
std::unique_ptr<MidiDriver> MakeLinuxMidiDriver();
// Its two parts. Each gives handles from first_handle up, so the joined layer can tell them
// apart.
std::unique_ptr<MidiDriver> MakeAlsaDriver(MidiHandle first_handle);
std::unique_ptr<MidiDriver> MakeJackDriver(MidiHandle first_handle);
// The texts of the result codes, as the system's MIDI driver words them.
std::string LinuxErrorText(MidiResult code);
#endif

}  // namespace surfmix::midi
