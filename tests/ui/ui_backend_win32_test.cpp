// The Win32 backend: harness, window frames and the events of clicks and the close box.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/ui/ui_backend_harness.h"
#include "ui/ui_win32.h"

namespace surfmix::ui {
namespace {

// Checks the Win32 toolkit against the windows it really creates. The two tests open windows
// through the Toolkit interface, then use the returned handles as HWNDs to read styles and sizes
// or to post input, and take the results back through WaitEvent. The functions in the testing
// namespace give the platform-neutral tests the same access behind the harness header. They keep
// no state, reading the live windows at each call.
HWND Hwnd(Handle h) {
    return reinterpret_cast<HWND>(h);
}

class Win32Backend : public ::testing::Test {
  protected:
    void SetUp() override {
        ui_ = MakeWin32Toolkit();
        ASSERT_TRUE(ui_->Init());
    }
    // No null check is needed: SetUp has no skip path here, so ui_ is set before this runs.
    void TearDown() override { ui_->Teardown(); }
    std::unique_ptr<Toolkit> ui_;
};

TEST_F(Win32Backend, WindowFramesFollowTheirStyle) {
    struct Case {
        WindowStyle style;
        bool sysmenu, sizable, toolwindow, centred;
    };
    // Only the Main window keeps the position it asks for; Dialog and Tool windows are expected in
    // the middle of the screen, whatever x and y say.
    for (Case c : {Case{WindowStyle::Main, true, true, false, false},
                   Case{WindowStyle::Dialog, true, false, false, true},
                   Case{WindowStyle::Tool, false, false, true, true}}) {
        Handle w = ui_->OpenWindow(0, {259, 127, 638, 174}, "Frame", c.style);
        ASSERT_NE(w, 0u);
        LONG style = GetWindowLongA(Hwnd(w), GWL_STYLE);
        LONG ex = GetWindowLongA(Hwnd(w), GWL_EXSTYLE);
        EXPECT_EQ((style & WS_SYSMENU) != 0, c.sysmenu);
        EXPECT_EQ((style & WS_THICKFRAME) != 0, c.sizable);
        EXPECT_EQ((ex & WS_EX_TOOLWINDOW) != 0, c.toolwindow);
        EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0);
        RECT client, outer;
        GetClientRect(Hwnd(w), &client);
        GetWindowRect(Hwnd(w), &outer);
        // The size passed to OpenWindow is that of the client area, so the frame comes on top of
        // it.
        EXPECT_EQ(client.right - client.left, 638);
        EXPECT_EQ(client.bottom - client.top, 174);
        if (c.centred) {
            // Halving whole pixels can lose one: a 645 wide window on a 1920 screen starts at 637
            // and ends at 1282, which gives a middle of 959 against 960.
            EXPECT_NEAR((outer.left + outer.right) / 2, GetSystemMetrics(SM_CXSCREEN) / 2, 1);
        } else {
            EXPECT_EQ(outer.left, 259);
            EXPECT_EQ(outer.top, 127);
        }
        ui_->CloseWindow(w);
    }
}

TEST_F(Win32Backend, ClicksAndTheCloseBoxBecomeEvents) {
    Handle main = ui_->OpenWindow(0, {100, 80, 300, 120}, "Click test", WindowStyle::Main);
    Handle box = ui_->AddCheckbox(2, {20, 40, 60, 20}, "3");
    Handle save = ui_->AddButton(18, {100, 40, 80, 24}, "Save");
    // Posted rather than sent, so the click waits in the queue until WaitEvent runs the message
    // loop.
    PostMessageA(Hwnd(box), BM_CLICK, 0, 0);
    Event e = ui_->WaitEvent(2000);
    EXPECT_EQ(e.kind, EventKind::Control);
    EXPECT_EQ(e.number, 2);
    EXPECT_EQ(e.control, box);
    EXPECT_EQ(e.window, main);
    EXPECT_EQ(ui_->GetState(box), 1);

    // Escape goes to the dialog manager as IDCANCEL, which is no control of ours.
    PostMessageA(Hwnd(save), WM_KEYDOWN, VK_ESCAPE, 0);
    // Queued behind the Escape key, so if this click is the first event to come out, Escape made
    // none. IDCANCEL is 2, which is also the checkbox's number, so a mix-up would show as control
    // 2.
    PostMessageA(Hwnd(save), BM_CLICK, 0, 0);
    e = ui_->WaitEvent(2000);
    EXPECT_EQ(e.kind, EventKind::Control);
    EXPECT_EQ(e.number, 18);

    PostMessageA(Hwnd(main), WM_SYSCOMMAND, SC_CLOSE, 0);
    e = ui_->WaitEvent(2000);
    EXPECT_EQ(e.kind, EventKind::Close);
    EXPECT_EQ(e.window, main);
    // The close box only reports the wish to close; the window lives on until CloseWindow, and one
    // press gives one event.
    EXPECT_TRUE(ui_->IsWindow(main));
    EXPECT_EQ(ui_->WaitEvent(100).kind, EventKind::None);
}

}  // namespace

namespace testing {

std::string BackendUnavailable() {
    return "";
}

std::unique_ptr<Toolkit> MakeBackend() {
    return MakeWin32Toolkit();
}

// Matches on #32770, the system's window class for dialogs, so another kind of window with the
// same title is not taken for the box. True means that the answer was queued, not that the box has
// closed.
bool PressMessageButton(Toolkit&, const std::string& title, Answer answer) {
    HWND box = FindWindowA("#32770", title.c_str());
    if (box == nullptr) return false;
    int id = answer == Answer::Ok ? IDOK : answer == Answer::Yes ? IDYES : IDNO;
    return PostMessageA(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0) != 0;
}

std::vector<ControlView> ReadControls(Toolkit&, Handle window) {
    constexpr int kNumberedIdBase = 100;  // the toolkit's identifiers of numbered controls
    std::vector<ControlView> views;
    // Child windows go below their elder siblings: this walk is creation order.
    for (HWND c = GetWindow(Hwnd(window), GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
        ControlView v;
        // Identifier 118 reads back as control number 18.
        v.number = GetDlgCtrlID(c) - kNumberedIdBase;
        char name[64] = {};
        GetClassNameA(c, name, sizeof name);
        const LONG style = GetWindowLongA(c, GWL_STYLE);
        if (lstrcmpiA(name, "Static") == 0) {
            v.kind = "label";
            // The low style bits hold one value, not separate flags, so they are masked and
            // compared whole; sunken is a bit of its own outside the mask.
            const LONG place = style & SS_TYPEMASK;
            v.align = place == SS_LEFT           ? "left"
                      : place == SS_RIGHT        ? "right"
                      : (style & SS_SUNKEN) != 0 ? "centre sunken"
                                                 : "centre";
        } else if (lstrcmpiA(name, "Button") == 0) {
            // BS_PUSHBUTTON is 0 and so cannot be tested as a bit; the masked type has to be
            // compared.
            const LONG type = style & BS_TYPEMASK;
            v.kind = type == BS_AUTOCHECKBOX ? "checkbox"
                     : type == BS_GROUPBOX   ? "frame"
                     : type == BS_PUSHBUTTON ? "button"
                                             : "other button";
        } else if (lstrcmpiA(name, "ListBox") == 0) {
            v.kind = "list";
        } else {
            // An unexpected class keeps its own name, which then shows in the failed comparison.
            v.kind = name;
        }
        RECT r;
        GetWindowRect(c, &r);
        // Treats the rectangle as two points, turning both corners from screen into client
        // coordinates.
        MapWindowPoints(nullptr, Hwnd(window), reinterpret_cast<POINT*>(&r), 2);
        v.rect = {r.left, r.top, r.right - r.left, r.bottom - r.top};
        char text[256] = {};
        GetWindowTextA(c, text, sizeof text);
        v.text = text;
        auto font = reinterpret_cast<HFONT>(SendMessageA(c, WM_GETFONT, 0, 0));
        if (font != nullptr && font != GetStockObject(DEFAULT_GUI_FONT)) {
            LOGFONTA f{};
            GetObjectA(font, sizeof f, &f);
            v.font = f.lfFaceName;
            // A negative lfHeight means character height, without the internal leading; the sign
            // is turned to match FontPixels.
            v.font_pixels = -f.lfHeight;
        }
        views.push_back(v);
    }
    return views;
}

// At 96 dots per inch, 24 points give 24 * 96 / 72 = 32 pixels, rounded to the nearest.
int FontPixels(Toolkit&, int points) {
    HDC screen = GetDC(nullptr);
    int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return MulDiv(points, dpi, 72);
}

bool ResizeWindow(Toolkit& toolkit, Handle window, int w, int h) {
    HWND hwnd = Hwnd(window);
    RECT outer{0, 0, w, h};
    // Grows the wanted client size by the frame that the window's own styles call for; FALSE
    // stands for no menu bar.
    AdjustWindowRectEx(&outer, GetWindowLongA(hwnd, GWL_STYLE), FALSE,
                       GetWindowLongA(hwnd, GWL_EXSTYLE));
    SetWindowPos(hwnd, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    toolkit.PumpEvents();
    RECT client;
    GetClientRect(hwnd, &client);
    // Read back because the system may hold a window to a minimum size. A client rectangle starts
    // at 0, so right and bottom are its width and height.
    return client.right == w && client.bottom == h;
}

int RightmostInk(Toolkit& toolkit, Handle window, Rect area) {
    toolkit.PumpEvents();
    // Makes any paint still due happen now, before the pixels are read.
    UpdateWindow(Hwnd(window));
    HDC dc = GetDC(Hwnd(window));
    if (dc == nullptr) return -1;
    // The corner pixel has to be background: with ink there, the background itself would count as
    // ink.
    const COLORREF paper = GetPixel(dc, area.x + area.w - 1, area.y);
    int right = -1;
    for (int y = area.y; y < area.y + area.h; ++y) {
        for (int x = area.x; x < area.x + area.w; ++x) {
            if (GetPixel(dc, x, y) != paper) right = std::max(right, x);
        }
    }
    ReleaseDC(Hwnd(window), dc);
    return right;
}

}  // namespace testing
}  // namespace surfmix::ui
