// What the backend tests need from each platform: a display to draw on, the toolkit, and a way to
// press a message box's button as the operator would.
#pragma once

#include <memory>
#include <string>

#include "ui/ui.h"

namespace surfmix::ui::testing {

// Empty when the backend can run here, else why not (the tests then skip).
std::string BackendUnavailable();
std::unique_ptr<Toolkit> MakeBackend();
// Presses `answer` on the open message box titled `title`; false while no such box is shown.
bool PressMessageButton(Toolkit& toolkit, const std::string& title, Answer answer);

}  // namespace surfmix::ui::testing
