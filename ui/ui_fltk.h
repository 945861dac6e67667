// The FLTK toolkit for Linux.
//
// FLTK is not thread-safe, so one GUI thread of its own owns the X display and every FLTK object;
// each call is carried over to it and waited for. Any thread may therefore call, and a message
// box raised by a worker thread never needs the program's main thread, which may be blocked on a
// lock that worker holds. Window events are queued by the GUI thread and taken by WaitEvent.
//
// Init also routes SIGINT and SIGTERM to a close event of the first open Main window (held until
// one is open), so an interrupted program shuts down through its normal path. From the first
// signal on, nobody is expected to answer: every message box, open or still to come, gets its
// safe answer (OK, or No) and every Dialog window, open or still to come, a close event, so a
// signal during start-up also ends in that path. Teardown restores the previous handlers. One
// toolkit may be initialised at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/ui.h"

namespace surfmix::ui {

class FltkToolkit final : public Toolkit {
  public:
    FltkToolkit();
    ~FltkToolkit() override;
    FltkToolkit(const FltkToolkit&) = delete;
    FltkToolkit& operator=(const FltkToolkit&) = delete;

    bool Init() override;
    void Teardown() override;
    bool StopAsked() override;
    void SetStopHook(void (*hook)()) override;
    bool DisplayMissing() override;
    Answer ShowMessage(const std::string& title, const std::string& text, Buttons buttons) override;
    Handle MakeFont(const std::string& face, int points) override;
    Handle OpenWindow(int number, Rect client, const std::string& title,
                      WindowStyle style) override;
    bool IsWindow(Handle window) override;
    void CloseWindow(Handle window) override;
    void UseWindow(Handle window) override;
    Handle AddLabel(int number, Rect r, const std::string& text, LabelAlign align) override;
    Handle AddCheckbox(int number, Rect r, const std::string& text) override;
    Handle AddButton(int number, Rect r, const std::string& text) override;
    Handle AddFrame(int number, Rect r, const std::string& text) override;
    Handle AddList(int number, Rect r) override;
    void SetFont(Handle control, Handle font) override;
    int GetState(Handle control) override;
    void SetState(Handle control, int state) override;
    void SetText(Handle control, const std::string& text) override;
    void AppendItem(Handle list, const std::string& text) override;
    void ClearItems(Handle list) override;
    void SetEnabled(Handle control, bool enabled) override;
    bool IsControl(Handle control) override;
    Event WaitEvent(int timeout_ms) override;
    void PumpEvents() override;
    void OpenUrl(const std::string& url) override;

    // For tests: the titles of the message boxes on screen (oldest first), and answering the
    // oldest as if its button had been pressed. False when none is open.
    std::vector<std::string> MessageBoxTitles();
    bool AnswerMessageBox(Answer answer);
    // Pixel height a font of `points` gets on this display.
    int FontPixels(int points);
    // What FLTK made of each control of `window`, in the window's order of its children.
    struct ControlView {
        int number = kAutoNumber;
        std::string kind;   // label, checkbox, button, frame, list
        Rect rect;          // client pixels, as the widget is now
        std::string text;   // its label
        std::string align;  // labels: left, right, centre, centre sunken
        std::string font;   // face given to MakeFont; empty for the default font
        int font_pixels = 0;
    };
    std::vector<ControlView> ControlViews(Handle window);
    // The window's client area as FLTK has it now, and its X window (0 for none).
    Rect ClientRect(Handle window);
    unsigned long NativeWindow(Handle window);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Toolkit> MakeFltkToolkit();

}  // namespace surfmix::ui
