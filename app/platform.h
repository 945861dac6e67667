// The real peers of this platform: the MIDI driver and the windowing toolkit the program runs on.
#pragma once

#include <memory>

#include "midi/device.h"
#include "ui/ui.h"

namespace surfmix {

std::unique_ptr<midi::MidiDriver> MakePlatformMidiDriver();
std::unique_ptr<ui::Toolkit> MakePlatformToolkit();

}  // namespace surfmix
