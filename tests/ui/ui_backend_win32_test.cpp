// The Win32 backend: harness, window frames and the events of clicks and the close box.
#include <windows.h>

#include <gtest/gtest.h>

#include "tests/ui/ui_backend_harness.h"
#include "ui/ui_win32.h"

namespace surfmix::ui {
namespace {

HWND Hwnd(Handle h) {
    return reinterpret_cast<HWND>(h);
}

class Win32Backend : public ::testing::Test {
  protected:
    void SetUp() override {
        ui_ = MakeWin32Toolkit();
        ASSERT_TRUE(ui_->Init());
    }
    void TearDown() override { ui_->Teardown(); }
    std::unique_ptr<Toolkit> ui_;
};

TEST_F(Win32Backend, WindowFramesFollowTheirStyle) {
    struct Case {
        WindowStyle style;
        bool sysmenu, sizable, toolwindow, centred;
    };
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
        EXPECT_EQ(client.right - client.left, 638);
        EXPECT_EQ(client.bottom - client.top, 174);
        if (c.centred) {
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
    PostMessageA(Hwnd(box), BM_CLICK, 0, 0);
    Event e = ui_->WaitEvent(2000);
    EXPECT_EQ(e.kind, EventKind::Control);
    EXPECT_EQ(e.number, 2);
    EXPECT_EQ(e.control, box);
    EXPECT_EQ(e.window, main);
    EXPECT_EQ(ui_->GetState(box), 1);

    // Escape goes to the dialog manager as IDCANCEL, which is no control of ours.
    PostMessageA(Hwnd(save), WM_KEYDOWN, VK_ESCAPE, 0);
    PostMessageA(Hwnd(save), BM_CLICK, 0, 0);
    e = ui_->WaitEvent(2000);
    EXPECT_EQ(e.kind, EventKind::Control);
    EXPECT_EQ(e.number, 18);

    PostMessageA(Hwnd(main), WM_SYSCOMMAND, SC_CLOSE, 0);
    e = ui_->WaitEvent(2000);
    EXPECT_EQ(e.kind, EventKind::Close);
    EXPECT_EQ(e.window, main);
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

bool PressMessageButton(Toolkit&, const std::string& title, Answer answer) {
    HWND box = FindWindowA("#32770", title.c_str());
    if (box == nullptr) return false;
    int id = answer == Answer::Ok ? IDOK : answer == Answer::Yes ? IDYES : IDNO;
    return PostMessageA(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0) != 0;
}

}  // namespace testing
}  // namespace surfmix::ui
