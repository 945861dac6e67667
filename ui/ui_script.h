// A scripted in-memory toolkit for tests: records every window, control, text and message box,
// answers message boxes from a queue and window events from a script.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/ui.h"

namespace surfmix::ui {

class ScriptedToolkit : public Toolkit {
  public:
    enum class Kind { Label, Checkbox, Button, Frame, List };

    struct Window {
        Handle handle = 0;
        int number = kAutoNumber;
        Rect client;
        std::string title;
        WindowStyle style = WindowStyle::Main;
        bool open = true;
        std::vector<Handle> controls;  // in creation order
    };

    struct Control {
        Handle handle = 0;
        Handle window = 0;
        int number = kAutoNumber;
        Kind kind = Kind::Label;
        Rect rect;
        std::string text;
        LabelAlign align = LabelAlign::Left;
        Handle font = 0;
        int state = 0;  // checkbox 0/1; list: selected row or -1
        bool enabled = true;
        std::vector<std::string> items;
    };

    struct Font {
        Handle handle = 0;
        std::string face;
        int points = 0;
    };

    struct Message {
        std::string title;
        std::string text;
        Buttons buttons = Buttons::Ok;
        Answer answer = Answer::Ok;
        std::thread::id thread;
    };

    // A scripted step runs inside WaitEvent and returns the event WaitEvent reports.
    using Step = std::function<Event(ScriptedToolkit&)>;

    // --- script ---
    // Answers for the next message boxes, in order. When none is queued an OK box answers Ok and
    // a Yes/No box answers `default_yes_no`.
    void QueueAnswer(Answer answer);
    Answer default_yes_no = Answer::No;
    // Optional hook asked first for every message box (any thread); return true to use *answer.
    std::function<bool(const Message&, Answer* answer)> on_message;

    void Then(Step step);
    // Common steps.
    static Step Click(int number);            // click control `number` of the current window
    static Step Select(int number, int row);  // select a list row, report no event
    static Step CloseCurrent();               // close box of the current window
    static Step Idle();                       // a wait that times out
    // Called when the script is empty; by default WaitEvent times out at once. After
    // `max_idle_waits` empty waits in a row the current window is closed, so a test whose script
    // ran short ends instead of hanging.
    std::function<Event(ScriptedToolkit&, int timeout_ms)> on_idle;
    int max_idle_waits = 100000;

    // Makes the next OpenWindow calls fail (the count of failures to give).
    int fail_open_windows = 0;

    // --- inspection (thread-safe copies) ---
    std::vector<std::string> Log() const;  // one line per call, in order
    std::vector<Message> Messages() const;
    std::vector<Window> Windows() const;
    std::vector<Control> ControlsOf(Handle window) const;
    const Control* FindControl(Handle window, int number) const;  // main thread use only
    Handle CurrentWindow() const;
    Handle LastWindowTitled(const std::string& title) const;
    std::vector<std::string> OpenedUrls() const;
    Font FontOf(Handle font) const;
    bool initialised = false;
    bool torn_down = false;

    // A stop from outside (a signal), as a real toolkit takes it: StopAsked from now on, and the
    // stop hook run. Any thread.
    void AskStop();

    // Direct manipulation for steps (toggle a checkbox as a click would, select a row...).
    void Toggle(Handle control);
    Control* ControlByNumber(Handle window, int number);

    // --- Toolkit ---
    bool Init() override;
    void Teardown() override;
    bool StopAsked() override { return stop_asked_.load(); }
    void SetStopHook(void (*hook)()) override { stop_hook_.store(hook); }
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

  private:
    Handle AddControl(Kind kind, int number, Rect r, const std::string& text, LabelAlign align);
    void Record(std::string line);

    mutable std::recursive_mutex mutex_;
    std::atomic<bool> stop_asked_{false};
    std::atomic<void (*)()> stop_hook_{nullptr};
    Handle next_handle_ = 1;
    Handle current_ = 0;
    std::map<Handle, Window> windows_;
    std::map<Handle, Control> controls_;
    std::map<Handle, Font> fonts_;
    std::vector<Handle> window_order_;
    std::deque<Answer> answers_;
    std::deque<Step> steps_;
    std::vector<Message> messages_;
    std::vector<std::string> log_;
    std::vector<std::string> urls_;
    int idle_waits_ = 0;
};

}  // namespace surfmix::ui
