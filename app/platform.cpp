/*
 * Chooses the MIDI driver and windowing toolkit at compile time, WinMM and Win32 on Windows, Linux
 * MIDI and FLTK elsewhere; the caller owns both.
 */
#include "app/platform.h"

#include "drivers/device_platform.h"

#ifdef _WIN32
#include "ui/ui_win32.h"
#else
#include "ui/ui_fltk.h"
#endif

namespace surfmix {

std::unique_ptr<midi::MidiDriver> MakePlatformMidiDriver() {
#ifdef _WIN32
    return midi::MakeWinmmDriver();
#else
    return midi::MakeLinuxMidiDriver();
#endif
}

std::unique_ptr<ui::Toolkit> MakePlatformToolkit() {
#ifdef _WIN32
    return ui::MakeWin32Toolkit();
#else
    return ui::MakeFltkToolkit();
#endif
}

}  // namespace surfmix
