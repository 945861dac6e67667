#include "app/platform.h"

namespace surfmix {

// Filled in as the platform layers arrive.
std::unique_ptr<midi::MidiDriver> MakePlatformMidiDriver() { return nullptr; }
std::unique_ptr<ui::Toolkit> MakePlatformToolkit() { return nullptr; }

}  // namespace surfmix
