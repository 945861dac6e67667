// What the backend tests need from each platform: a display to draw on, the toolkit, a way to
// press a message box's button as the operator would, and reading back what the toolkit made.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/ui.h"

namespace surfmix::ui::testing {

// Empty when the backend can run here, else why not (the tests then skip).
std::string BackendUnavailable();
std::unique_ptr<Toolkit> MakeBackend();
// Presses `answer` on the open message box titled `title`; false while no such box is shown.
bool PressMessageButton(Toolkit& toolkit, const std::string& title, Answer answer);

// A control as the platform's own objects show it.
struct ControlView {
    int number = kAutoNumber;
    std::string kind;  // label, checkbox, button, frame, list
    Rect rect;         // client pixels
    std::string text;
    std::string align;    // labels: left, right, centre, centre sunken
    std::string font;     // face of a font from MakeFont; empty for the toolkit's default font
    int font_pixels = 0;  // character height of a font from MakeFont
};
// The controls of `window`, in creation order.
std::vector<ControlView> ReadControls(Toolkit& toolkit, Handle window);
// Character height in pixels of a MakeFont font of `points` on this display.
int FontPixels(Toolkit& toolkit, int points);
// Gives the window's client area a new size, as dragging its border would; false when the
// toolkit does not have that size within a few seconds.
bool ResizeWindow(Toolkit& toolkit, Handle window, int w, int h);
// The rightmost column of `area` (client pixels) drawn in another colour than the area's
// top-right pixel; -1 when there is none.
int RightmostInk(Toolkit& toolkit, Handle window, Rect area);

}  // namespace surfmix::ui::testing
