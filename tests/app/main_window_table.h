// The main window's controls in creation order: kind, place, text, font and alignment. One table
// for the scripted toolkit and for both real toolkits.
#pragma once

#include <string>

#include "ui/ui.h"

namespace surfmix::testing {

// Holds the expected layout of the main window as constant data, with small helpers that turn its
// enums into values a test can compare or print. Each table row carries a MainFont, which FaceOf
// resolves to a face and point size, and a kind and an alignment, which KindName and AlignName
// turn into words. Row order is part of the expectation, because the rows are matched by index
// against the controls in the order they were created. Nothing here changes at run time.
enum class MainKind { Label, Checkbox, Button, Frame };

// The three named fonts of the main window, and the toolkit's default GUI font.
enum class MainFont { Title, Heading, Label, Default };

struct MainFontFace {
    const char* face;
    int points;
};

inline MainFontFace FaceOf(MainFont font) {
    switch (font) {
        case MainFont::Title:
            return {"Verdana", 24};
        case MainFont::Heading:
            return {"Verdana", 12};
        case MainFont::Label:
            return {"Verdana", 10};
        // Leaves the switch for the shared return below, so the default font is expected as an
        // empty face with 0 points.
        case MainFont::Default:
            break;
    }
    return {"", 0};
}

struct MainControl {
    // The control's own number, not its row: the first row is control 15 and control 0 sits in the
    // third.
    int number;
    MainKind kind;
    ui::Rect rect;
    const char* text;
    MainFont font;
    ui::LabelAlign align;  // labels only
};

using K = MainKind;
using F = MainFont;
using A = ui::LabelAlign;

// The array takes its size from its rows, so adding one also raises the expected control count.
// Rectangles are x, y, width, height. Checkbox n stands at x = 20 + 40 * n and is captioned n + 1:
// number 14 is at 580 and reads "15".
inline constexpr MainControl kMainControls[] = {
    {15, K::Label, {29, 10, 170, 39}, "Surfmix", F::Title, A::Centre},
    {16, K::Label, {34, 50, 160, 20}, "Surfmix team 2026", F::Heading, A::Centre},
    {0, K::Checkbox, {20, 120, 40, 20}, "1", F::Label, A::Left},
    {1, K::Checkbox, {60, 120, 40, 20}, "2", F::Label, A::Left},
    {2, K::Checkbox, {100, 120, 40, 20}, "3", F::Label, A::Left},
    {3, K::Checkbox, {140, 120, 40, 20}, "4", F::Label, A::Left},
    {4, K::Checkbox, {180, 120, 40, 20}, "5", F::Label, A::Left},
    {5, K::Checkbox, {220, 120, 40, 20}, "6", F::Label, A::Left},
    {6, K::Checkbox, {260, 120, 40, 20}, "7", F::Label, A::Left},
    {7, K::Checkbox, {300, 120, 40, 20}, "8", F::Label, A::Left},
    {8, K::Checkbox, {340, 120, 40, 20}, "9", F::Label, A::Left},
    {9, K::Checkbox, {380, 120, 40, 20}, "10", F::Label, A::Left},
    {10, K::Checkbox, {420, 120, 40, 20}, "11", F::Label, A::Left},
    {11, K::Checkbox, {460, 120, 40, 20}, "12", F::Label, A::Left},
    {12, K::Checkbox, {500, 120, 40, 20}, "13", F::Label, A::Left},
    {13, K::Checkbox, {540, 120, 40, 20}, "14", F::Label, A::Left},
    {14, K::Checkbox, {580, 120, 40, 20}, "15", F::Label, A::Left},
    {17, K::Label, {20, 100, 280, 21}, "FIX Executors on MA2 FaderPage 1:", F::Label, A::Left},
    {18, K::Button, {20, 144, 600, 23}, "Save", F::Default, A::Left},
    {19, K::Frame, {20, 1, 190, 90}, "", F::Default, A::Left},
    // Ends just before the WTFPL button (x = 440) and reads on into it.
    {20,
     K::Label,
     {221, 82, 210, 16},
     "Surfmix team, free software under the",
     F::Default,
     A::Right},
    {21, K::Label, {220, 10, 270, 20}, "High definition 14-bit edition!", F::Heading, A::Left},
    {22,
     K::Label,
     {220, 32, 400, 20},
     "Minimize to the system tray, and do not close this window whilst operating...",
     F::Default,
     A::Left},
    {23,
     K::Label,
     {221, 55, 217, 18},
     "RTFM and blog for instructions and usage.",
     F::Default,
     A::Left},
    {24, K::Button, {440, 52, 180, 21}, "Wendo's Place", F::Default, A::Left},
    {25, K::Button, {440, 79, 60, 21}, "WTFPL", F::Default, A::Left},
    {26, K::Label, {60, 70, 120, 13}, "Version 3.0.0.2", F::Default, A::Left},
    {27, K::Button, {510, 79, 110, 21}, "Tempora - Time Code", F::Default, A::Left},
};

// Has to stay equal to the x of row 25, which holds its own literal. Label 20 spans 221 to 431, so
// it stops 9 units short.
inline constexpr int kWtfplLeft = 440;  // where label 20's text runs into the WTFPL button

// These words must match the ones used for the toolkit's own kinds, since the two strings are
// compared.
inline std::string KindName(MainKind kind) {
    switch (kind) {
        case MainKind::Label:
            return "label";
        case MainKind::Checkbox:
            return "checkbox";
        case MainKind::Button:
            return "button";
        case MainKind::Frame:
            return "frame";
    }
    return "?";
}

inline std::string AlignName(ui::LabelAlign align) {
    switch (align) {
        case ui::LabelAlign::Left:
            return "left";
        case ui::LabelAlign::Right:
            return "right";
        case ui::LabelAlign::Centre:
            return "centre";
        case ui::LabelAlign::CentreSunken:
            return "centre sunken";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

}  // namespace surfmix::testing
