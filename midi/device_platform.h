// The real MIDI device layers; each platform build contains one of them.
#pragma once

#include <memory>

#include "midi/device.h"

namespace surfmix::midi {

// Windows: winmm, passed through.
std::unique_ptr<MidiDriver> MakeWinmmDriver();
// Linux: RtMidi over the ALSA sequencer and, when a server runs, JACK, in one index space.
std::unique_ptr<MidiDriver> MakeRtMidiDriver();

}  // namespace surfmix::midi
