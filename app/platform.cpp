#include "app/platform.h"

#ifdef _WIN32
#include "app/ui/ui_win32.h"
#else
#include "app/ui/ui_fltk.h"
#endif

namespace surfmix {

// Filled in as the platform MIDI layer arrives.
std::unique_ptr<midi::MidiDriver> MakePlatformMidiDriver() { return nullptr; }

std::unique_ptr<ui::Toolkit> MakePlatformToolkit() {
#ifdef _WIN32
    return ui::MakeWin32Toolkit();
#else
    return ui::MakeFltkToolkit();
#endif
}

}  // namespace surfmix
