// Inside the FLTK toolkit: the state its GUI thread owns, shared by the files that carry calls
// over to that thread (ui_fltk_thread.cpp), build widgets, windows and message boxes
// (ui_fltk.cpp), dress windows for the window manager (ui_fltk_frame.cpp) and turn the stop
// signals into events (ui_fltk_signals.cpp).
#pragma once

#include <FL/Enumerations.H>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ui/ui_fltk.h"

class Fl_Double_Window;
class Fl_Widget;

namespace surfmix::ui {
namespace fltk {

// Close to the size of the default dialog font of the other platform.
inline constexpr Fl_Fontsize kDefaultFontSize = 11;

enum class Kind { Label, Checkbox, Button, Frame, List };

// FLTK draws a carriage return as a glyph; line breaks come as CR LF.
std::string Displayable(const std::string& text);

// Labels without '@' symbol codes, the default font and size, the window class (GUI thread,
// once the display is open).
void SetUpLook();

// Shows a window with the frame and buttons of `style` asked of the window manager.
void ShowDressed(Fl_Double_Window* window, WindowStyle style);
// The program's icon for every window shown from now on (before the first show).
void SetDefaultIcon();

// --- stop signals (ui_fltk_signals.cpp) ---
sigset_t StopSignals();
// Routes SIGINT and SIGTERM to a write on `wake_fd`, keeping the previous handlers in `impl`.
void InstallStopSignals(FltkToolkit::Impl& impl, int wake_fd);
void RestoreStopSignals(FltkToolkit::Impl& impl);
// A stop signal came since InstallStopSignals. Any thread.
bool StopSignalSeen();

}  // namespace fltk

struct FltkToolkit::Impl {
    struct ControlRec {
        Impl* impl = nullptr;
        Handle self = 0;
        Handle window = 0;
        int number = kAutoNumber;
        fltk::Kind kind = fltk::Kind::Label;
        Fl_Widget* widget = nullptr;
    };

    struct WindowRec {
        Impl* impl = nullptr;
        Handle self = 0;
        int number = kAutoNumber;
        WindowStyle style = WindowStyle::Main;
        Fl_Double_Window* window = nullptr;
    };

    struct FontRec {
        Fl_Font face = FL_HELVETICA;
        Fl_Fontsize pixels = fltk::kDefaultFontSize;
    };

    struct BoxRec {
        Impl* impl = nullptr;
        std::string title;
        std::string text;
        Buttons buttons = Buttons::Ok;
        Fl_Double_Window* window = nullptr;
        std::promise<Answer> answer;
    };

    struct ButtonTag {
        BoxRec* box;
        Answer answer;
    };

    // --- shared between threads ---
    std::mutex task_mutex;
    std::deque<std::function<void()>> tasks;
    bool running = false;  // under task_mutex: the GUI thread takes tasks
    std::thread gui;
    std::thread::id gui_id;
    int pipe_read = -1;
    int pipe_write = -1;
    bool quit = false;                    // GUI thread only
    std::atomic<bool> no_display{false};  // the last Init found no display to open

    std::mutex event_mutex;
    std::condition_variable event_cv;
    std::deque<Event> events;
    bool woken = false;  // a list selection changed: end the current wait early

    // GUI thread only: a stop signal has arrived, so no question is waited on any more; and a
    // Close for the Main window is still owed because none was open when it came.
    bool stopping = false;
    bool main_close_owed = false;

    struct sigaction old_int {};
    struct sigaction old_term {};
    sigset_t old_mask{};  // the mask of the thread that called Init
    bool signals_installed = false;

    // --- GUI thread only ---
    Handle next_handle = 1;
    Handle current = 0;
    std::map<Handle, WindowRec> windows;  // handles grow, so this is creation order
    std::map<Handle, ControlRec> controls;
    std::map<Handle, FontRec> fonts;
    std::map<std::string, Fl_Font> faces;
    std::deque<std::string> face_names;  // FLTK keeps the pointers
    Fl_Font next_face = FL_FREE_FONT;
    std::list<std::unique_ptr<BoxRec>> boxes;
    std::list<ButtonTag> button_tags;
    double dpi = 96.0;

    // --- carrying calls over (ui_fltk_thread.cpp) ---
    // Runs fn on the GUI thread and waits for it. False when fn did not run because the GUI
    // thread is not running.
    bool Run(const std::function<void()>& fn);
    void Wake();
    void RunTasks();
    static void OnWake(int fd, void* data);
    void GuiMain(std::promise<bool>* started);
    void PushEvent(const Event& e);
    void PushClose(Handle window);

    // --- stop signals (ui_fltk_signals.cpp) ---
    static Answer SafeAnswer(Buttons buttons);
    void DeliverSignal();

    // --- windows, controls and message boxes (ui_fltk.cpp), GUI thread ---
    ControlRec* FindControl(Handle h);
    static void OnWindowClose(Fl_Widget*, void* data);
    static void OnControl(Fl_Widget*, void* data);
    static void OnSelect(Fl_Widget*, void* data);
    Handle OpenWindowNow(int number, Rect client, const std::string& title, WindowStyle style);
    void CloseWindowNow(Handle h);
    Handle AddControl(fltk::Kind kind, int number, Rect r, const std::string& text,
                      LabelAlign align);
    static void OnBoxButton(Fl_Widget*, void* data);
    static void OnBoxClose(Fl_Widget*, void* data);
    void FinishBox(BoxRec* box, Answer answer);
    void OpenBox(std::unique_ptr<BoxRec> owned);
    void CloseEverything();
};

}  // namespace surfmix::ui
