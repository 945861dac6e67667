// The few windowing operations the bridge needs, behind one interface. Backends: Win32
// (ui_win32.cpp), FLTK (ui_fltk*.cpp) and a scripted in-memory toolkit for tests (ui_script.h).
#pragma once

#include <cstdint>
#include <string>

namespace surfmix::ui {

using Handle = std::uintptr_t;  // windows, controls and fonts; 0 = none / failure
inline constexpr int kAutoNumber = -1;

enum class Buttons { Ok, YesNo };
enum class Answer { Ok, Yes, No };

enum class WindowStyle {
    Main,    // fixed position, system menu with close box, sizable border, no min/max box
    Dialog,  // centred on the screen, close box, fixed size, no min/max box
    Tool,    // centred on the screen, narrow tool caption without close box, no taskbar button
};

// Left and Right texts start at the top of their rectangle; Right ends at its right edge.
enum class LabelAlign { Left, Right, Centre, CentreSunken };

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

enum class EventKind { None, Control, Close };

struct Event {
    EventKind kind = EventKind::None;
    Handle window = 0;         // the window that raised it
    Handle control = 0;        // Control events: the control clicked
    int number = kAutoNumber;  // Control events: the number the control was created with
};

class Toolkit {
  public:
    virtual ~Toolkit() = default;

    // Toolkit start and final teardown (every window closed, fonts released).
    virtual bool Init() = 0;
    virtual void Teardown() = 0;
    // A stop was asked for from outside (a signal) since Init: a start-up it cut short has not
    // failed.
    virtual bool StopAsked() { return false; }
    // hook runs once, on a thread of the toolkit's own (never inside a signal handler), when a
    // stop is asked for from outside: start-up's waits that no answer ends (a connect) end
    // with it. A toolkit that takes no stop from outside never runs it.
    virtual void SetStopHook(void (*hook)()) { (void)hook; }
    // Init failed because no display could be opened (a box without a screen): the program can
    // run without windows. False for any other failure.
    virtual bool DisplayMissing() { return false; }

    // Modal message box; may be called from any thread. Returns the button pressed.
    virtual Answer ShowMessage(const std::string& title, const std::string& text,
                               Buttons buttons) = 0;

    // Font from a face name and a point size (height = points * vertical dpi / 72, rounded).
    virtual Handle MakeFont(const std::string& face, int points) = 0;

    // Opens a window with the given client size; Dialog and Tool windows are centred and ignore
    // x, y. Returns 0 on failure. The new window becomes the one that receives new controls.
    virtual Handle OpenWindow(int number, Rect client, const std::string& title,
                              WindowStyle style) = 0;
    virtual bool IsWindow(Handle window) = 0;
    virtual void CloseWindow(Handle window) = 0;
    virtual void UseWindow(Handle window) = 0;

    // Controls in the current window.
    virtual Handle AddLabel(int number, Rect r, const std::string& text, LabelAlign align) = 0;
    virtual Handle AddCheckbox(int number, Rect r, const std::string& text) = 0;
    virtual Handle AddButton(int number, Rect r, const std::string& text) = 0;
    virtual Handle AddFrame(int number, Rect r, const std::string& text) = 0;
    virtual Handle AddList(int number, Rect r) = 0;

    virtual void SetFont(Handle control, Handle font) = 0;
    // Checkbox: 1 ticked, 0 not. List: selected row, -1 for none.
    virtual int GetState(Handle control) = 0;
    virtual void SetState(Handle control, int state) = 0;
    virtual void SetText(Handle control, const std::string& text) = 0;
    virtual void AppendItem(Handle list, const std::string& text) = 0;
    virtual void ClearItems(Handle list) = 0;
    virtual void SetEnabled(Handle control, bool enabled) = 0;
    virtual bool IsControl(Handle control) = 0;

    // Waits at most timeout_ms for the next event of this thread's windows.
    virtual Event WaitEvent(int timeout_ms) = 0;
    // Hands pending events to the windows without waiting (so changed text is drawn).
    virtual void PumpEvents() = 0;

    // Opens a web address with the system's default handler; does not wait, reports nothing.
    virtual void OpenUrl(const std::string& url) = 0;
};

// The toolkit in use; set once at start-up (tests install the scripted one).
Toolkit& Ui();
void SetUi(Toolkit* toolkit);

}  // namespace surfmix::ui
