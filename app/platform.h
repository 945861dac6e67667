// The real peers of this platform: the MIDI driver and the windowing toolkit the program runs on.
#pragma once

#include <memory>

#include "app/ui/ui.h"
#include "midi/device.h"

namespace surfmix {

std::unique_ptr<midi::MidiDriver> MakePlatformMidiDriver();
std::unique_ptr<ui::Toolkit> MakePlatformToolkit();

}  // namespace surfmix
