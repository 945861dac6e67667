// How the FLTK toolkit's windows look to the window manager: the program's icon, and for each
// style the frame functions and buttons asked for. Window managers that do not read the hints
// (or no window manager at all) simply give the usual frame.
#include "ui/ui_fltk_internal.h"

#include <FL/Fl_Double_Window.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/x.H>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace surfmix::ui::fltk {

// The icon file the Windows executable carries, built in by ui/CMakeLists.txt.
extern const unsigned char kIconFile[];
extern const std::size_t kIconFileSize;

namespace {

std::uint32_t Little(const unsigned char* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// The largest 32-bit image of an icon file as RGBA rows from the top, or nothing when the file
// has none that is whole.
std::vector<unsigned char> IconRgba(const unsigned char* file, std::size_t size, int* side) {
    std::vector<unsigned char> best;
    *side = 0;
    if (size < 6 || Little(file, 2) != 0 || Little(file + 2, 2) != 1) return best;
    const std::size_t count = Little(file + 4, 2);
    for (std::size_t i = 0; i < count && 6 + 16 * (i + 1) <= size; ++i) {
        const unsigned char* entry = file + 6 + 16 * i;
        const std::size_t offset = Little(entry + 12, 4);
        if (offset > size || size - offset < 40) continue;
        const unsigned char* header = file + offset;
        // A bitmap header: its height counts the image and the mask below it.
        const std::size_t header_size = Little(header, 4);
        const auto width = static_cast<std::int32_t>(Little(header + 4, 4));
        const auto height = static_cast<std::int32_t>(Little(header + 8, 4));
        if (header_size < 40 || width <= 0 || width > 256 || height != 2 * width ||
            Little(header + 14, 2) != 32 || Little(header + 16, 4) != 0 || width <= *side) {
            continue;
        }
        const std::size_t row = 4 * static_cast<std::size_t>(width);
        if (size - offset - header_size < row * width) continue;
        const unsigned char* pixels = header + header_size;
        std::vector<unsigned char> rgba(row * width);
        for (int y = 0; y < width; ++y) {
            const unsigned char* from = pixels + row * (width - 1 - y);  // rows from the bottom
            unsigned char* to = rgba.data() + row * y;
            for (int x = 0; x < width; ++x) {
                to[4 * x + 0] = from[4 * x + 2];
                to[4 * x + 1] = from[4 * x + 1];
                to[4 * x + 2] = from[4 * x + 0];
                to[4 * x + 3] = from[4 * x + 3];
            }
        }
        best.swap(rgba);
        *side = width;
    }
    return best;
}

// Motif window manager hints: which functions the frame offers, and which decorations it draws.
constexpr long kHintFunctions = 1, kHintDecorations = 2;
constexpr long kFunctionResize = 2, kFunctionMove = 4, kFunctionClose = 32;
constexpr long kDecorationBorder = 2, kDecorationResizeHandles = 4, kDecorationTitle = 8,
               kDecorationMenu = 16;

}  // namespace

void SetDefaultIcon() {
    struct Icon {
        int side = 0;
        std::vector<unsigned char> pixels;
    };
    // Decoded once; each start of the toolkit hands it to FLTK again.
    static const Icon icon = [] {
        Icon i;
        i.pixels = IconRgba(kIconFile, kIconFileSize, &i.side);
        return i;
    }();
    if (icon.pixels.empty()) return;
    Fl_RGB_Image image(icon.pixels.data(), icon.side, icon.side, 4);
    Fl_Window::default_icon(&image);  // FLTK keeps a copy
}

void ShowDressed(Fl_Double_Window* window, WindowStyle style) {
    // No minimise or maximise anywhere; only the main window can be resized, and the progress
    // window has no close box.
    long hints[5] = {kHintFunctions | kHintDecorations, 0, 0, 0, 0};
    switch (style) {
        case WindowStyle::Main:
            hints[1] = kFunctionResize | kFunctionMove | kFunctionClose;
            hints[2] =
                kDecorationBorder | kDecorationResizeHandles | kDecorationTitle | kDecorationMenu;
            break;
        case WindowStyle::Dialog:
            hints[1] = kFunctionMove | kFunctionClose;
            hints[2] = kDecorationBorder | kDecorationTitle | kDecorationMenu;
            break;
        case WindowStyle::Tool:
            hints[1] = kFunctionMove;
            hints[2] = kDecorationBorder | kDecorationTitle;
            break;
    }
    // FLTK writes hints of its own as it creates and maps the window; these replace them.
    // Window managers that honour the hints follow a change made after the map.
    window->show();
    Atom atom = XInternAtom(fl_display, "_MOTIF_WM_HINTS", False);
    XChangeProperty(fl_display, fl_xid(window), atom, atom, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(hints), 5);
    // Taken by the server before the window is reported open: the GUI thread may sleep until
    // its next call, and an unsent request with it.
    XSync(fl_display, False);
}

}  // namespace surfmix::ui::fltk
