#include "ui/ui_script.h"

#include <sstream>

namespace surfmix::ui {
namespace {

// The name goes into the log after "Add", as in "AddButton", so tests that compare log lines
// depend on this spelling.
const char* KindName(ScriptedToolkit::Kind kind) {
    switch (kind) {
        case ScriptedToolkit::Kind::Label:
            return "Label";
        case ScriptedToolkit::Kind::Checkbox:
            return "Checkbox";
        case ScriptedToolkit::Kind::Button:
            return "Button";
        case ScriptedToolkit::Kind::Frame:
            return "Frame";
        case ScriptedToolkit::Kind::List:
            return "List";
    }
    // Reached only by a value outside the enum. With no default label above, a compiler can warn
    // when a new kind is left out.
    return "?";
}

const char* StyleName(WindowStyle style) {
    switch (style) {
        case WindowStyle::Main:
            return "Main";
        case WindowStyle::Dialog:
            return "Dialog";
        case WindowStyle::Tool:
            return "Tool";
    }
    return "?";
}

// Gives position, then size: x 10, y 20, width 300 and height 40 become "10,20,300,40".
std::string RectText(Rect r) {
    std::ostringstream s;
    s << r.x << "," << r.y << "," << r.w << "," << r.h;
    return s.str();
}

}  // namespace

// Takes no lock itself: its callers hold mutex_ already, which keeps the log in step with the
// state changes it describes.
void ScriptedToolkit::Record(std::string line) {
    log_.push_back(std::move(line));
}

void ScriptedToolkit::QueueAnswer(Answer answer) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    answers_.push_back(answer);
}

void ScriptedToolkit::Then(Step step) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    steps_.push_back(std::move(step));
}

// Only builds the step. The control is looked up when WaitEvent runs it, so a script can be queued
// before its windows exist. The kind is not checked, so clicking an enabled label also gives a
// Control event.
ScriptedToolkit::Step ScriptedToolkit::Click(int number) {
    return [number](ScriptedToolkit& t) {
        Event e;
        Control* c = t.ControlByNumber(t.CurrentWindow(), number);
        if (c == nullptr || !c->enabled) return e;  // a disabled or missing control gives nothing
        // The box flips before the event goes out, so code handling the event reads the new state
        // from GetState.
        if (c->kind == Kind::Checkbox) t.Toggle(c->handle);
        e.kind = EventKind::Control;
        e.window = c->window;
        e.control = c->handle;
        e.number = c->number;
        return e;
    };
}

ScriptedToolkit::Step ScriptedToolkit::Select(int number, int row) {
    return [number, row](ScriptedToolkit& t) {
        Control* c = t.ControlByNumber(t.CurrentWindow(), number);
        // With three items, rows 0 to 2 are taken, while -1 and 3 leave the old selection. A
        // control without items fails for every row.
        if (c != nullptr && c->enabled && row >= 0 && row < static_cast<int>(c->items.size())) {
            c->state = row;
        }
        // WaitEvent returns this as it would a time-out, so the program's loop goes round once and
        // can read the new row.
        return Event{};
    };
}

// Only reports the request. The window stays open until the program calls CloseWindow, as with a
// real close box.
ScriptedToolkit::Step ScriptedToolkit::CloseCurrent() {
    return [](ScriptedToolkit& t) {
        Event e;
        e.kind = EventKind::Close;
        e.window = t.CurrentWindow();
        return e;
    };
}

ScriptedToolkit::Step ScriptedToolkit::Idle() {
    return [](ScriptedToolkit&) { return Event{}; };
}

std::vector<std::string> ScriptedToolkit::Log() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return log_;
}

std::vector<ScriptedToolkit::Message> ScriptedToolkit::Messages() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return messages_;
}

// Copies in opening order, closed windows included; look at `open` to tell them apart.
std::vector<ScriptedToolkit::Window> ScriptedToolkit::Windows() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    std::vector<Window> out;
    // Window records are never erased, so each handle in window_order_ is found and at() does not
    // throw.
    for (Handle h : window_order_)
        out.push_back(windows_.at(h));
    return out;
}

std::vector<ScriptedToolkit::Control> ScriptedToolkit::ControlsOf(Handle window) const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    std::vector<Control> out;
    auto w = windows_.find(window);
    if (w == windows_.end()) return out;
    for (Handle h : w->second.controls)
        out.push_back(controls_.at(h));
    return out;
}

// Returns a pointer into controls_, whose entries are not erased and do not move when others are
// added. The lock ends with the call, so it does not cover later use of the pointer. If numbers
// repeat, the control created first wins; asking for kAutoNumber gives the first one added with
// that number.
const ScriptedToolkit::Control* ScriptedToolkit::FindControl(Handle window, int number) const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    auto w = windows_.find(window);
    if (w == windows_.end()) return nullptr;
    for (Handle h : w->second.controls) {
        const Control& c = controls_.at(h);
        if (c.number == number) return &c;
    }
    return nullptr;
}

ScriptedToolkit::Control* ScriptedToolkit::ControlByNumber(Handle window, int number) {
    return const_cast<Control*>(FindControl(window, number));
}

Handle ScriptedToolkit::CurrentWindow() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return current_;
}

// Searches from the newest window back, so a dialog opened twice gives its latest opening, even if
// closed by now. Handles start at 1, so 0 can mean "not found".
Handle ScriptedToolkit::LastWindowTitled(const std::string& title) const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    for (auto it = window_order_.rbegin(); it != window_order_.rend(); ++it) {
        if (windows_.at(*it).title == title) return *it;
    }
    return 0;
}

std::vector<std::string> ScriptedToolkit::OpenedUrls() const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return urls_;
}

// An unknown handle gives a default Font with handle 0 and no face.
ScriptedToolkit::Font ScriptedToolkit::FontOf(Handle font) const {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    auto f = fonts_.find(font);
    return f == fonts_.end() ? Font{} : f->second;
}

// Does not look at `enabled`; Click does that before calling. Other kinds and unknown handles are
// left alone.
void ScriptedToolkit::Toggle(Handle control) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    auto c = controls_.find(control);
    if (c != controls_.end() && c->second.kind == Kind::Checkbox) {
        c->second.state = c->second.state ? 0 : 1;
    }
}

void ScriptedToolkit::AskStop() {
    if (stop_asked_.exchange(true)) return;
    void (*hook)() = stop_hook_.load();
    if (hook != nullptr) hook();
}

bool ScriptedToolkit::Init() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    initialised = true;
    Record("Init");
    return true;
}

// Marks the windows closed without a CloseWindow line for each, so the log shows which ones the
// program closed itself.
void ScriptedToolkit::Teardown() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    for (auto& [h, w] : windows_)
        w.open = false;
    torn_down = true;
    Record("Teardown");
}

// The answer is settled in stages: the default, then the hook, then the queue, and last the rule
// for OK boxes. With Yes and No queued and no hook, a Yes/No box returns Yes and leaves No for the
// next.
Answer ScriptedToolkit::ShowMessage(const std::string& title, const std::string& text,
                                    Buttons buttons) {
    Message m{title, text, buttons, Answer::Ok, std::this_thread::get_id()};
    Answer answer = buttons == Buttons::Ok ? Answer::Ok : default_yes_no;
    bool hooked = false;
    // Called before the lock is taken, so a hook that blocks does not stop other threads from
    // using the toolkit.
    if (on_message) hooked = on_message(m, &answer);
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // A box answered by the hook takes nothing from the queue.
    if (!hooked && !answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
    }
    // An OK box uses up a queued answer but still returns Ok. With only Yes queued, an OK box
    // followed by a Yes/No box leaves the second with default_yes_no, so scripts must count OK
    // boxes too.
    if (buttons == Buttons::Ok) answer = Answer::Ok;
    m.answer = answer;
    messages_.push_back(m);
    Record("Message '" + title + "' " + (buttons == Buttons::Ok ? "Ok" : "YesNo"));
    return answer;
}

Handle ScriptedToolkit::MakeFont(const std::string& face, int points) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    Handle h = next_handle_++;
    fonts_[h] = Font{h, face, points};
    Record("Font " + face + " " + std::to_string(points));
    return h;
}

Handle ScriptedToolkit::OpenWindow(int number, Rect client, const std::string& title,
                                   WindowStyle style) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // With the count at 2, two calls return 0 and the third opens. A failed call uses no handle
    // and leaves the current window as it was.
    if (fail_open_windows > 0) {
        --fail_open_windows;
        Record("OpenWindow failed '" + title + "'");
        return 0;
    }
    Handle h = next_handle_++;
    Window w;
    w.handle = h;
    w.number = number;
    w.client = client;
    w.title = title;
    w.style = style;
    windows_[h] = w;
    window_order_.push_back(h);
    // The new window becomes the target for added controls and for the steps that follow.
    current_ = h;
    Record("OpenWindow " + std::to_string(number) + " " + RectText(client) + " '" + title + "' " +
           StyleName(style));
    return h;
}

bool ScriptedToolkit::IsWindow(Handle window) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    auto w = windows_.find(window);
    return w != windows_.end() && w->second.open;
}

// Keeps the record and its controls. Closing again, or closing an unknown handle, does nothing and
// logs nothing.
void ScriptedToolkit::CloseWindow(Handle window) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    auto w = windows_.find(window);
    if (w == windows_.end() || !w->second.open) return;
    w->second.open = false;
    Record("CloseWindow '" + w->second.title + "'");
}

// Accepts whatever handle it gets; AddControl checks it when a control is added.
void ScriptedToolkit::UseWindow(Handle window) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    current_ = window;
}

// Returns 0, with no log line, when the current window is unknown or closed. The control is stored
// in controls_, and its handle is listed in the window to keep creation order.
Handle ScriptedToolkit::AddControl(Kind kind, int number, Rect r, const std::string& text,
                                   LabelAlign align) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    auto w = windows_.find(current_);
    if (w == windows_.end() || !w->second.open) return 0;
    Handle h = next_handle_++;
    Control c;
    c.handle = h;
    c.window = current_;
    c.number = number;
    c.kind = kind;
    c.rect = r;
    c.text = text;
    c.align = align;
    // A new list has no selected row; 0 would mean its first one.
    c.state = kind == Kind::List ? -1 : 0;
    controls_[h] = c;
    w->second.controls.push_back(h);
    Record(std::string("Add") + KindName(kind) + " " + std::to_string(number) + " " + RectText(r) +
           " '" + text + "'");
    return h;
}

Handle ScriptedToolkit::AddLabel(int number, Rect r, const std::string& text, LabelAlign align) {
    return AddControl(Kind::Label, number, r, text, align);
}
Handle ScriptedToolkit::AddCheckbox(int number, Rect r, const std::string& text) {
    return AddControl(Kind::Checkbox, number, r, text, LabelAlign::Left);
}
Handle ScriptedToolkit::AddButton(int number, Rect r, const std::string& text) {
    return AddControl(Kind::Button, number, r, text, LabelAlign::Centre);
}
Handle ScriptedToolkit::AddFrame(int number, Rect r, const std::string& text) {
    return AddControl(Kind::Frame, number, r, text, LabelAlign::Left);
}
Handle ScriptedToolkit::AddList(int number, Rect r) {
    return AddControl(Kind::List, number, r, "", LabelAlign::Left);
}

void ScriptedToolkit::SetFont(Handle control, Handle font) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    auto c = controls_.find(control);
    if (c != controls_.end()) c->second.font = font;
}

int ScriptedToolkit::GetState(Handle control) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    auto c = controls_.find(control);
    if (c == controls_.end()) return 0;
    return c->second.state;
}

// Stores the number as given, with no check against the kind or the count of items: row 9 of a
// three-row list reads back as 9.
void ScriptedToolkit::SetState(Handle control, int state) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    auto c = controls_.find(control);
    if (c == controls_.end()) return;
    c->second.state = state;
    Record("SetState " + std::to_string(c->second.number) + " " + std::to_string(state));
}

void ScriptedToolkit::SetText(Handle control, const std::string& text) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    auto c = controls_.find(control);
    if (c == controls_.end()) return;
    c->second.text = text;
    Record("SetText '" + text + "'");
}

void ScriptedToolkit::AppendItem(Handle list, const std::string& text) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    auto c = controls_.find(list);
    if (c != controls_.end()) c->second.items.push_back(text);
}

void ScriptedToolkit::ClearItems(Handle list) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    auto c = controls_.find(list);
    if (c == controls_.end()) return;
    c->second.items.clear();
    // The selected row went with the items, so the selection must go too.
    c->second.state = -1;
}

void ScriptedToolkit::SetEnabled(Handle control, bool enabled) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    auto c = controls_.find(control);
    if (c != controls_.end()) c->second.enabled = enabled;
}

// A control counts as gone once its window is closed, although its record is still there to
// inspect.
bool ScriptedToolkit::IsControl(Handle control) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    auto c = controls_.find(control);
    if (c == controls_.end()) return false;
    auto w = windows_.find(c->second.window);
    return w != windows_.end() && w->second.open;
}

// Never sleeps: the time-out is only passed on to on_idle, so tests run at full speed.
Event ScriptedToolkit::WaitEvent(int timeout_ms) {
    Step step;
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        if (!steps_.empty()) {
            // The step leaves the queue and the lock is released before it runs, so it may call
            // Then and will not hold up other threads.
            step = std::move(steps_.front());
            steps_.pop_front();
        }
    }
    if (step) {
        // Restarting the count here makes max_idle_waits apply to empty waits in a row, not to
        // their total.
        idle_waits_ = 0;
        return step(*this);
    }
    // With a hook set, the count below is not used, so ending a test whose script ran out is up to
    // the hook.
    if (on_idle) return on_idle(*this, timeout_ms);
    // With a limit of 3, two waits return empty events and the third returns a close. The count
    // then restarts, so a program that ignores the close gets another after three more.
    if (++idle_waits_ >= max_idle_waits) {
        idle_waits_ = 0;
        return CloseCurrent()(*this);
    }
    return Event{};
}

void ScriptedToolkit::PumpEvents() {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    Record("PumpEvents");
}

void ScriptedToolkit::OpenUrl(const std::string& url) {
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    urls_.push_back(url);
    Record("OpenUrl " + url);
}

}  // namespace surfmix::ui
