// The Win32 toolkit for Windows: USER32/GDI32/SHELL32 with the version 6 common controls the
// program's manifest asks for, and ANSI text throughout.
//
// Windows and controls belong to the thread that opens them and are used from it; WaitEvent
// runs that thread's message loop. ShowMessage may be called from any thread.
#pragma once

#include <memory>

#include "ui/ui.h"

namespace surfmix::ui {

std::unique_ptr<Toolkit> MakeWin32Toolkit();

}  // namespace surfmix::ui
