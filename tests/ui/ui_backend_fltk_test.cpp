// The FLTK backend on a private X server: harness, mouse clicks and the stop signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/ui/ui_backend_harness.h"
#include "ui/ui_fltk.h"

// After the toolkit's headers: Xlib's macros clash with their names. EventKind::None is used
// below, Xlib's None is not.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None

extern char** environ;

// Fontconfig keeps its font caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace surfmix::ui {
namespace {

// One Xvfb per test process, so that windows and mouse clicks never touch a real desktop.
class XServer : public ::testing::Environment {
  public:
    void SetUp() override {
        int fds[2];
        if (pipe(fds) != 0) return;
        std::string fd = std::to_string(fds[1]);
        // -noreset: a server that resets as its last client leaves refuses connections for a
        // moment, and a test's next client then finds no display.
        const char* argv[] = {"Xvfb",     "-displayfd",   fd.c_str(),  "-screen",
                              "0",        "1280x1024x24", "-nolisten", "tcp",
                              "-noreset", "-ac",          nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int rc =
            posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            pid_ = 0;
            close(fds[0]);
            return;
        }
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (!number.empty()) {
            setenv("DISPLAY", (":" + number).c_str(), 1);
            display_ = ":" + number;
        }
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    static std::string display_;

  private:
    pid_t pid_ = 0;
};
std::string XServer::display_;
::testing::Environment* const g_x_server = ::testing::AddGlobalTestEnvironment(new XServer);

// A connection of the test's own to the private X server.
class XDisplay {
  public:
    XDisplay() : display_(XOpenDisplay(nullptr)) {}
    ~XDisplay() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;
    Display* get() const { return display_; }

    // The 32-bit items of a window property, empty when it is not set.
    std::vector<long> Property(unsigned long window, const char* name) {
        std::vector<long> items;
        if (display_ == nullptr) return items;
        Atom atom = XInternAtom(display_, name, False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, window, atom, 0, 1 << 20, False, AnyPropertyType, &type,
                               &format, &count, &after, &data) == Success &&
            data != nullptr) {
            if (format == 32) {
                const long* values = reinterpret_cast<const long*>(data);
                items.assign(values, values + count);
            }
            XFree(data);
        }
        return items;
    }

  private:
    Display* display_;
};

bool Shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

std::string Output(const std::string& command) {
    std::string out;
    if (FILE* f = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, f) != nullptr)
            out += buffer;
        pclose(f);
    }
    return out;
}

// "X,Y WxH" of the visible window titled `title`, once it is mapped (empty if it never is).
std::string Geometry(const std::string& title) {
    return Output("timeout 10 xdotool search --sync --onlyvisible --name '^" + title +
                  "$' getwindowgeometry --shell 2>/dev/null | tr '\\n' ' '");
}

class FltkBackend : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = testing::BackendUnavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        if (!Shell("command -v xdotool >/dev/null")) GTEST_SKIP() << "xdotool is not installed";
        ASSERT_TRUE(ui_.Init());
    }
    void TearDown() override { ui_.Teardown(); }
    FltkToolkit ui_;
};

TEST_F(FltkBackend, WindowsSitWhereAsked) {
    // Without a window manager the client area is the whole window.
    ui_.OpenWindow(0, {259, 127, 638, 174}, "Main geometry", WindowStyle::Main);
    ui_.OpenWindow(kAutoNumber, {0, 0, 400, 270}, "Dialog geometry", WindowStyle::Dialog);
    ui_.PumpEvents();
    std::string main = Geometry("Main geometry");
    EXPECT_NE(main.find("X=259 Y=127 WIDTH=638 HEIGHT=174"), std::string::npos) << main;
    std::string dialog = Geometry("Dialog geometry");
    EXPECT_NE(dialog.find("X=440 Y=377 WIDTH=400 HEIGHT=270"), std::string::npos) << dialog;
    // Height of 24, 12 and 10 points at the 96 dpi an unconfigured desktop has.
    EXPECT_EQ(ui_.FontPixels(24), 32);
    EXPECT_EQ(ui_.FontPixels(12), 16);
    EXPECT_EQ(ui_.FontPixels(10), 13);
}

// What the window manager is asked for: the program's icon on every window, and per style the
// frame's functions and decorations (Motif hints: flags, functions, decorations).
TEST_F(FltkBackend, WindowsCarryTheIconAndTheFrameOfTheirStyle) {
    constexpr long kResize = 2, kMove = 4, kClose = 32;  // no minimise (8), no maximise (16)
    constexpr long kBorder = 2, kResizeHandles = 4, kTitle = 8, kMenu = 16;
    struct Case {
        WindowStyle style;
        long functions, decorations;
    };
    XDisplay x;
    ASSERT_NE(x.get(), nullptr);
    for (Case c : {Case{WindowStyle::Main, kResize | kMove | kClose,
                        kBorder | kResizeHandles | kTitle | kMenu},
                   Case{WindowStyle::Dialog, kMove | kClose, kBorder | kTitle | kMenu},
                   Case{WindowStyle::Tool, kMove, kBorder | kTitle}}) {
        Handle w = ui_.OpenWindow(0, {259, 127, 638, 174}, "Frame", c.style);
        ASSERT_NE(w, 0u);
        ui_.PumpEvents();
        const unsigned long id = ui_.NativeWindow(w);
        std::vector<long> hints = x.Property(id, "_MOTIF_WM_HINTS");
        ASSERT_EQ(hints.size(), 5u);
        EXPECT_EQ(hints[0], 3);  // functions and decorations given
        EXPECT_EQ(hints[1], c.functions);
        EXPECT_EQ(hints[2], c.decorations);

        // The 64 x 64 picture of the program's icon file, top row first, as 0xAARRGGBB.
        std::vector<long> icon = x.Property(id, "_NET_WM_ICON");
        ASSERT_EQ(icon.size(), 2u + 64 * 64);
        EXPECT_EQ(icon[0], 64);
        EXPECT_EQ(icon[1], 64);
        auto pixel = [&icon](int px, int py) {
            return static_cast<unsigned long>(icon[2 + 64 * py + px]) & 0xFFFFFFFFul;
        };
        EXPECT_EQ(pixel(0, 0) >> 24, 0u);        // the rounded corner is clear
        EXPECT_EQ(pixel(5, 32), 0xFF2B3440ul);   // the panel
        EXPECT_EQ(pixel(14, 39), 0xFFF08A24ul);  // the mark on the lowest fader cap
        EXPECT_EQ(pixel(14, 24), 0xFF2B3440ul);  // not upside down
        EXPECT_EQ(pixel(31, 30), 0xFF10141Aul);  // the middle track
        ui_.CloseWindow(w);
    }
}

TEST_F(FltkBackend, MouseClickTogglesCheckboxAndStopSignalClosesMainWindow) {
    Handle main = ui_.OpenWindow(0, {100, 80, 300, 120}, "Click test", WindowStyle::Main);
    ASSERT_NE(main, 0u);
    Handle box = ui_.AddCheckbox(7, {20, 40, 60, 20}, "8");
    Handle off = ui_.AddButton(9, {100, 40, 80, 24}, "Off");
    ui_.SetEnabled(off, false);
    ui_.PumpEvents();
    ASSERT_FALSE(Geometry("Click test").empty());

    // A disabled button gives nothing; the checkbox ticks itself and reports its number.
    ASSERT_TRUE(Shell("xdotool mousemove 240 132 click 1"));
    ASSERT_TRUE(Shell("xdotool mousemove 128 130 click 1"));
    Event e = ui_.WaitEvent(5000);
    EXPECT_EQ(e.kind, EventKind::Control);
    EXPECT_EQ(e.number, 7);
    EXPECT_EQ(e.control, box);
    EXPECT_EQ(e.window, main);
    EXPECT_EQ(ui_.GetState(box), 1);
    EXPECT_EQ(ui_.WaitEvent(200).kind, EventKind::None);

    // The stop signal closes the Main window even while a later window is current.
    Handle dialog = ui_.OpenWindow(kAutoNumber, {0, 0, 200, 60}, "MA2 Link...", WindowStyle::Tool);
    ASSERT_NE(dialog, 0u);
    kill(getpid(), SIGTERM);
    e = ui_.WaitEvent(5000);
    EXPECT_EQ(e.kind, EventKind::Close);
    EXPECT_EQ(e.window, main);
    EXPECT_TRUE(ui_.IsWindow(main));  // the program closes it itself, later
}

TEST_F(FltkBackend, StopSignalBeforeTheMainWindowIsHeldForIt) {
    kill(getpid(), SIGINT);
    EXPECT_EQ(ui_.WaitEvent(100).kind, EventKind::None);
    Handle main = ui_.OpenWindow(0, {10, 10, 100, 50}, "Late main", WindowStyle::Main);
    Event e = ui_.WaitEvent(5000);
    EXPECT_EQ(e.kind, EventKind::Close);
    EXPECT_EQ(e.window, main);
}

TEST_F(FltkBackend, StopSignalDuringStartUpAnswersBoxesAndClosesDialogs) {
    Handle dialog = ui_.OpenWindow(kAutoNumber, {0, 0, 400, 270}, "Devices", WindowStyle::Dialog);
    Handle progress = ui_.OpenWindow(kAutoNumber, {0, 0, 200, 60}, "Link", WindowStyle::Tool);
    ASSERT_NE(dialog, 0u);
    ASSERT_NE(progress, 0u);
    auto retry = std::async(std::launch::async, [this] {
        return ui_.ShowMessage("Retry?", "Try again?", Buttons::YesNo);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ui_.MessageBoxTitles().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(ui_.MessageBoxTitles(), std::vector<std::string>{"Retry?"});

    kill(getpid(), SIGTERM);
    // The open question is declined and the open dialog closed; the progress window stays.
    ASSERT_EQ(retry.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(retry.get(), Answer::No);
    Event e = ui_.WaitEvent(5000);
    EXPECT_EQ(e.kind, EventKind::Close);
    EXPECT_EQ(e.window, dialog);
    EXPECT_EQ(ui_.WaitEvent(200).kind, EventKind::None);

    // Later questions and dialogs are answered the same way, without waiting for anyone.
    EXPECT_EQ(ui_.ShowMessage("Fatal", "Bye.", Buttons::Ok), Answer::Ok);
    EXPECT_EQ(ui_.ShowMessage("Again?", "Try again?", Buttons::YesNo), Answer::No);
    EXPECT_TRUE(ui_.MessageBoxTitles().empty());
    Handle later = ui_.OpenWindow(kAutoNumber, {0, 0, 400, 270}, "Later", WindowStyle::Dialog);
    e = ui_.WaitEvent(5000);
    EXPECT_EQ(e.kind, EventKind::Close);
    EXPECT_EQ(e.window, later);

    // The main window, once it comes, gets its one close.
    Handle main = ui_.OpenWindow(0, {10, 10, 100, 50}, "Main after stop", WindowStyle::Main);
    e = ui_.WaitEvent(5000);
    EXPECT_EQ(e.kind, EventKind::Close);
    EXPECT_EQ(e.window, main);
    EXPECT_EQ(ui_.WaitEvent(200).kind, EventKind::None);
}

}  // namespace

namespace testing {

std::string BackendUnavailable() {
    return XServer::display_.empty() ? "no private X server (is Xvfb installed?)" : "";
}

std::unique_ptr<Toolkit> MakeBackend() {
    return MakeFltkToolkit();
}

bool PressMessageButton(Toolkit& toolkit, const std::string& title, Answer answer) {
    auto& fltk = static_cast<FltkToolkit&>(toolkit);
    auto titles = fltk.MessageBoxTitles();
    if (titles.empty() || titles.front() != title) return false;
    return fltk.AnswerMessageBox(answer);
}

std::vector<ControlView> ReadControls(Toolkit& toolkit, Handle window) {
    std::vector<ControlView> views;
    for (const auto& v : static_cast<FltkToolkit&>(toolkit).ControlViews(window)) {
        views.push_back({v.number, v.kind, v.rect, v.text, v.align, v.font,
                         v.font.empty() ? 0 : v.font_pixels});
    }
    return views;
}

int FontPixels(Toolkit& toolkit, int points) {
    return static_cast<FltkToolkit&>(toolkit).FontPixels(points);
}

bool ResizeWindow(Toolkit& toolkit, Handle window, int w, int h) {
    auto& fltk = static_cast<FltkToolkit&>(toolkit);
    if (!Shell("xdotool windowsize " + std::to_string(fltk.NativeWindow(window)) + " " +
               std::to_string(w) + " " + std::to_string(h))) {
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        Rect r = fltk.ClientRect(window);
        if (r.w == w && r.h == h) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int RightmostInk(Toolkit& toolkit, Handle window, Rect area) {
    auto& fltk = static_cast<FltkToolkit&>(toolkit);
    fltk.PumpEvents();
    XDisplay display;
    if (display.get() == nullptr) return -1;
    XImage* image = XGetImage(display.get(), fltk.NativeWindow(window), area.x, area.y, area.w,
                              area.h, AllPlanes, ZPixmap);
    if (image == nullptr) return -1;
    const unsigned long paper = XGetPixel(image, area.w - 1, 0);
    int right = -1;
    for (int y = 0; y < area.h; ++y) {
        for (int x = 0; x < area.w; ++x) {
            if (XGetPixel(image, x, y) != paper) right = std::max(right, area.x + x);
        }
    }
    XDestroyImage(image);
    return right;
}

}  // namespace testing
}  // namespace surfmix::ui
