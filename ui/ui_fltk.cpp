// The FLTK toolkit's windows, controls, fonts and message boxes, built and changed on its GUI
// thread (ui_fltk_thread.cpp carries each call there).
#include "ui/ui_fltk.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Hold_Browser.H>
#include <FL/Fl_Return_Button.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "ui/ui_fltk_internal.h"

// Builds and changes FLTK windows, controls, fonts and message boxes on behalf of callers on other
// threads. Public calls pass a lambda to Impl::Run, which carries it to the GUI thread, and the
// lambda leaves its result in a local of the caller. Handles are keys into the window, control and
// font records, drawn from one counter, so a handle whose record is gone is simply not found.
// Input travels the other way: static FLTK callbacks get a pointer to a record and push an Event
// for the waiting loop. Message boxes answer through a promise that FinishBox fulfils and
// ShowMessage waits on.
extern char** environ;

namespace surfmix::ui {

using fltk::Displayable;
using fltk::kDefaultFontSize;
using fltk::Kind;

namespace {

// Labels are drawn without FLTK's '@' symbol codes: device names and addresses are shown as
// they are.
constexpr Fl_Labeltype kPlainLabel = FL_FREE_LABELTYPE;

void DrawPlainLabel(const Fl_Label* label, int x, int y, int w, int h, Fl_Align align) {
    // fl_draw uses whatever font and colour were set last, so both are set first.
    fl_font(label->font, label->size);
    fl_color(label->color);
    // The last argument turns symbol codes off: a text such as "in@2" is drawn with its '@'.
    fl_draw(label->value, x, y, w, h, align, label->image, 0);
}

// Must use the same font and the same symbol setting as DrawPlainLabel, or the measured size would
// not fit what is drawn. A w other than 0 on entry is the width to wrap at; both values are
// replaced by the measured size.
void MeasurePlainLabel(const Fl_Label* label, int& w, int& h) {
    fl_font(label->font, label->size);
    fl_measure(label->value, w, h, 0);
}

Fl_Align LabelAlignment(LabelAlign align) {
    // Left and right texts start at the top, as a static text does on the other platform.
    switch (align) {
        case LabelAlign::Left:
            return FL_ALIGN_LEFT | FL_ALIGN_TOP;
        case LabelAlign::Right:
            return FL_ALIGN_RIGHT | FL_ALIGN_TOP;
        // Both are placed alike here; the sunken look comes from the box type that AddControl
        // chooses.
        case LabelAlign::Centre:
        case LabelAlign::CentreSunken:
            return FL_ALIGN_CENTER;
    }
    // Reached only by a value outside the enum.
    return FL_ALIGN_CENTER;
}

}  // namespace

namespace fltk {

// Drops every carriage return, so "a\r\nb" becomes "a\nb": FLTK breaks lines at the line feed
// alone and would draw the other character as "^M".
std::string Displayable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r') out.push_back(c);
    }
    return out;
}

// Has to run before the first widget is made: widgets take their default size when constructed,
// and kPlainLabel draws through the two functions above only once they are registered.
void SetUpLook() {
    Fl::set_labeltype(kPlainLabel, DrawPlainLabel, MeasurePlainLabel);
    FL_NORMAL_SIZE = kDefaultFontSize;
    // The layout was drawn for a narrow dialog face; fontconfig falls back to the default sans
    // face where this one is missing.
    Fl::set_font(FL_HELVETICA, "Liberation Sans");
    Fl_Window::default_xclass("surfmix");
    SetDefaultIcon();
}

}  // namespace fltk

// Returns nullptr for an unknown handle and for a control whose window has no record any more. The
// pointer holds only until CloseWindowNow erases the record, so look it up afresh in each call.
FltkToolkit::Impl::ControlRec* FltkToolkit::Impl::FindControl(Handle h) {
    auto c = controls.find(h);
    if (c == controls.end() || windows.count(c->second.window) == 0) return nullptr;
    return &c->second;
}

// Takes the place of FLTK's default callback, which would hide the window. Here the window stays
// open and only a Close event is queued; it goes away when CloseWindow is called.
void FltkToolkit::Impl::OnWindowClose(Fl_Widget*, void* data) {
    // Escape also reaches a window's callback; only the close box counts.
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
    auto* w = static_cast<WindowRec*>(data);
    if (w->style == WindowStyle::Tool) return;  // a progress window cannot be closed
    Event e;
    e.kind = EventKind::Close;
    e.window = w->self;
    w->impl->PushEvent(e);
}

void FltkToolkit::Impl::OnControl(Fl_Widget*, void* data) {
    auto* c = static_cast<ControlRec*>(data);
    Event e;
    e.kind = EventKind::Control;
    e.window = c->window;
    e.control = c->self;
    e.number = c->number;
    c->impl->PushEvent(e);
}

void FltkToolkit::Impl::OnSelect(Fl_Widget*, void* data) {
    // No event of its own, but the waiting loop looks at the selection at once.
    Impl* impl = static_cast<ControlRec*>(data)->impl;
    // Setting the flag under the lock keeps a waiter that tests it under the same lock from
    // missing the change between its test and its sleep.
    std::lock_guard<std::mutex> hold(impl->event_mutex);
    impl->woken = true;
    impl->event_cv.notify_all();
}

// Creates, places, records and shows a window, then makes it the current one for AddControl. A
// client area without width or height gives 0 and changes nothing.
Handle FltkToolkit::Impl::OpenWindowNow(int number, Rect client, const std::string& title,
                                        WindowStyle style) {
    if (client.w <= 0 || client.h <= 0) return 0;
    auto* win = new Fl_Double_Window(client.w, client.h);
    // An FLTK window collects every widget constructed after it until end(). Closing it at once
    // leaves AddControl to add each control explicitly, to whichever window is current.
    win->end();
    win->copy_label(Displayable(title).c_str());
    if (style == WindowStyle::Main) {
        // An invisible 1x1 resizable past the bottom-right corner: the border can be dragged
        // while every control keeps its place and size.
        auto* anchor = new Fl_Box(client.w, client.h, 1, 1);
        win->add(anchor);
        win->resizable(anchor);
        // Only a minimum size is given, so the window can grow without limit.
        win->size_range(64, 32);
        win->position(client.x, client.y);
    } else {
        int sx, sy, sw, sh;
        Fl::screen_xywh(sx, sy, sw, sh, 0);
        // Centred on the first screen: a 400 x 300 client on a 1920 x 1080 screen at 0,0 goes to
        // 760,390.
        win->position(sx + (sw - client.w) / 2, sy + (sh - client.h) / 2);
    }
    Handle h = next_handle++;
    // The callback below keeps the address of this record, so the container must not move its
    // elements while the window exists.
    WindowRec& rec = windows[h];
    rec.impl = this;
    rec.self = h;
    rec.number = number;
    rec.style = style;
    rec.window = win;
    win->callback(OnWindowClose, &rec);
    fltk::ShowDressed(win, style);
    current = h;
    // A dialog opened during shutdown gets its close request straight away, so that a loop waiting
    // for it is not left without an event.
    if (stopping && style == WindowStyle::Dialog) PushClose(h);
    DeliverSignal();
    return h;
}

// Removes a window with everything that refers to it: control records, the widgets, the window
// record and its queued events. An unknown handle is ignored, so closing twice does no harm.
void FltkToolkit::Impl::CloseWindowNow(Handle h) {
    auto w = windows.find(h);
    if (w == windows.end()) return;
    for (auto c = controls.begin(); c != controls.end();) {
        // erase returns the next element, so the loop never steps from an erased one.
        c = c->second.window == h ? controls.erase(c) : std::next(c);
    }
    w->second.window->hide();
    // Deleting the window deletes its child widgets too, which is why the control records pointing
    // at them went first.
    delete w->second.window;
    windows.erase(w);
    // Without a current window AddControl returns 0 until another is opened or chosen with
    // UseWindow.
    if (current == h) current = 0;
    std::lock_guard<std::mutex> hold(event_mutex);
    // A click still waiting in the queue would otherwise be reported for a window that no longer
    // exists.
    std::erase_if(events, [h](const Event& e) { return e.window == h; });
}

// Makes a widget of the given kind in the current window and returns its handle, or 0 when there
// is no such window. The rectangle is relative to the window's client area, and align matters for
// labels only.
Handle FltkToolkit::Impl::AddControl(Kind kind, int number, Rect r, const std::string& text,
                                     LabelAlign align) {
    auto w = windows.find(current);
    if (w == windows.end()) return 0;
    Fl_Widget* widget = nullptr;
    switch (kind) {
        case Kind::Label: {
            auto* box = new Fl_Box(r.x, r.y, r.w, r.h);
            // A filled box, so that changed text does not draw over the old one.
            box->box(align == LabelAlign::CentreSunken ? FL_THIN_DOWN_BOX : FL_FLAT_BOX);
            box->align(FL_ALIGN_INSIDE | FL_ALIGN_WRAP | LabelAlignment(align));
            widget = box;
            break;
        }
        case Kind::Checkbox:
            widget = new Fl_Check_Button(r.x, r.y, r.w, r.h);
            break;
        case Kind::Button:
            widget = new Fl_Button(r.x, r.y, r.w, r.h);
            break;
        case Kind::Frame: {
            auto* frame = new Fl_Box(r.x, r.y, r.w, r.h);
            frame->box(FL_ENGRAVED_FRAME);
            frame->align(FL_ALIGN_INSIDE | FL_ALIGN_TOP_LEFT);
            widget = frame;
            break;
        }
        case Kind::List: {
            auto* list = new Fl_Hold_Browser(r.x, r.y, r.w, r.h);
            list->format_char(0);  // rows are shown as they are, without '@' codes
            // The callback runs as soon as the selection changes, so OnSelect can wake the waiting
            // loop at once.
            list->when(FL_WHEN_CHANGED);
            list->textsize(kDefaultFontSize);
            widget = list;
            break;
        }
    }
    widget->labeltype(kPlainLabel);
    widget->labelsize(kDefaultFontSize);
    // With an empty text the label stays null; ControlViews reports that as an empty string.
    if (!text.empty()) widget->copy_label(Displayable(text).c_str());
    w->second.window->add(widget);
    Handle h = next_handle++;
    ControlRec& c = controls[h];
    c.impl = this;
    c.self = h;
    c.window = current;
    c.number = number;
    c.kind = kind;
    c.widget = widget;
    // The address of the record is the callback's data and stays in use until the window is
    // closed. Labels and frames get no callback and so raise no event.
    if (kind == Kind::Checkbox || kind == Kind::Button) widget->callback(OnControl, &c);
    if (kind == Kind::List) widget->callback(OnSelect, &c);
    widget->redraw();
    return h;
}

void FltkToolkit::Impl::OnBoxButton(Fl_Widget*, void* data) {
    auto* tag = static_cast<ButtonTag*>(data);
    // FinishBox erases this tag, so the box pointer and the answer are handed over by value and
    // the tag is not touched afterwards.
    tag->box->impl->FinishBox(tag->box, tag->answer);
}

void FltkToolkit::Impl::OnBoxClose(Fl_Widget*, void* data) {
    // Closing an OK box is OK; closing a Yes/No box declines.
    auto* box = static_cast<BoxRec*>(data);
    // Escape is not filtered out as it is in OnWindowClose: on a message box it counts as closing
    // it.
    box->impl->FinishBox(box, box->buttons == Buttons::Ok ? Answer::Ok : Answer::No);
}

// Ends a box: settles the answer, wakes the thread in ShowMessage, then removes window, tags and
// record. It may run only once per box, since a promise takes one value, and box dangles when it
// returns.
void FltkToolkit::Impl::FinishBox(BoxRec* box, Answer answer) {
    if (box->buttons == Buttons::Ok) answer = Answer::Ok;
    // An Ok given to a Yes/No box, as AnswerMessageBox can do, counts as Yes, so the caller gets
    // an answer that fits its buttons.
    if (box->buttons == Buttons::YesNo && answer == Answer::Ok) answer = Answer::Yes;
    // The waiting thread holds its own future, so the record with the promise can be destroyed
    // below even if that thread has not read the answer yet.
    box->answer.set_value(answer);
    box->window->hide();
    Fl::delete_widget(box->window);  // may be inside the window's own callback
    std::erase_if(button_tags, [box](const ButtonTag& t) { return t.box == box; });
    boxes.remove_if([box](const std::unique_ptr<BoxRec>& b) { return b.get() == box; });
}

// Takes over the record and shows its box without waiting for the answer. During shutdown no
// window is made and the promise is fulfilled on the spot, so the caller is not left blocked.
void FltkToolkit::Impl::OpenBox(std::unique_ptr<BoxRec> owned) {
    if (stopping) {
        owned->answer.set_value(SafeAnswer(owned->buttons));
        return;
    }
    // The raw pointer stays good after the move, because the record itself remains where it was
    // allocated.
    BoxRec* box = owned.get();
    boxes.push_back(std::move(owned));
    constexpr int kMargin = 16, kButtonW = 84, kButtonH = 26, kMaxTextW = 480;
    const std::string text = Displayable(box->text);
    fl_font(FL_HELVETICA, kDefaultFontSize + 1);
    int tw = 0, th = 0;
    // Measured first with width 0, which means no wrapping. Text wider than 480 pixels is measured
    // again at that width to learn its wrapped height.
    fl_measure(text.c_str(), tw, th, 0);
    if (tw > kMaxTextW) {
        tw = kMaxTextW;
        th = 0;
        fl_measure(text.c_str(), tw, th, 0);
    }
    int buttons_w = box->buttons == Buttons::Ok ? kButtonW : 2 * kButtonW + 10;
    // With one button and a text of 100 x 15, the width is the largest of 132, 116 and 240, thus
    // 240, and the height is 15 + 48 + 26 = 89.
    int w = std::max({tw + 2 * kMargin, buttons_w + 2 * kMargin, 240});
    int h = th + 3 * kMargin + kButtonH;
    auto* win = new Fl_Double_Window(w, h);
    win->copy_label(Displayable(box->title).c_str());
    auto* label = new Fl_Box(kMargin, kMargin, w - 2 * kMargin, th);
    label->labeltype(kPlainLabel);
    label->labelsize(kDefaultFontSize + 1);
    label->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_WRAP);
    label->copy_label(text.c_str());
    // The row of buttons is centred: two buttons take 178 pixels, so in a box 240 wide they start
    // at 31 and 125 and leave 31 free on the right.
    int bx = (w - buttons_w) / 2, by = h - kMargin - kButtonH;
    auto add_button = [&](const char* caption, Answer answer, bool is_default) {
        // The default button also answers to the Enter key.
        Fl_Button* b = is_default ? new Fl_Return_Button(bx, by, kButtonW, kButtonH)
                                  : new Fl_Button(bx, by, kButtonW, kButtonH);
        b->copy_label(caption);
        button_tags.push_back(ButtonTag{box, answer});
        // The button keeps the address of its tag, so button_tags must not move its elements when
        // the next tag is added.
        b->callback(OnBoxButton, &button_tags.back());
        bx += kButtonW + 10;
    };
    if (box->buttons == Buttons::Ok) {
        add_button("OK", Answer::Ok, true);
    } else {
        add_button("&Yes", Answer::Yes, true);
        add_button("&No", Answer::No, false);
    }
    // The window collects new widgets up to here, which is how the label and buttons got into it
    // without add().
    win->end();
    win->callback(OnBoxClose, box);
    int sx, sy, sw, sh;
    Fl::screen_xywh(sx, sy, sw, sh, 0);
    win->position(sx + (sw - w) / 2, sy + (sh - h) / 2);
    // Must be set before show(). It keeps input from the program's other windows while the box is
    // open.
    win->set_modal();
    box->window = win;
    win->show();
}

// Boxes go first, so that threads blocked in ShowMessage get an answer. FinishBox and
// CloseWindowNow each remove the entry they are given, which is what ends the two loops.
void FltkToolkit::Impl::CloseEverything() {
    while (!boxes.empty()) {
        BoxRec* box = boxes.front().get();
        FinishBox(box, SafeAnswer(box->buttons));
    }
    while (!windows.empty())
        CloseWindowNow(windows.begin()->first);
    fonts.clear();
    // Sends the pending window changes to the display now, without relying on a later turn of the
    // event loop.
    Fl::flush();
}

Answer FltkToolkit::ShowMessage(const std::string& title, const std::string& text,
                                Buttons buttons) {
    Impl& m = *impl_;
    auto box = std::make_unique<Impl::BoxRec>();
    box->impl = &m;
    box->title = title;
    box->text = text;
    box->buttons = buttons;
    // Has to be taken before the lambda below moves the record away and leaves box empty.
    std::future<Answer> answer = box->answer.get_future();
    bool shown = m.Run([&m, &box] { m.OpenBox(std::move(box)); });
    if (!shown) {
        // No display: the text still reaches whoever started the program.
        std::fprintf(stderr, "%s\n%s\n", title.c_str(), Displayable(text).c_str());
        // The same answer that closing the box would give.
        return buttons == Buttons::Ok ? Answer::Ok : Answer::No;
    }
    // The wait is outside Run, which leaves the GUI thread free to handle the click that ends it.
    return answer.get();
}

// A face name is registered with FLTK once and then reused, while each call makes a new handle,
// even for the same face and size.
Handle FltkToolkit::MakeFont(const std::string& face, int points) {
    Impl& m = *impl_;
    Handle result = 0;
    m.Run([&] {
        auto known = m.faces.find(face);
        Fl_Font index;
        if (known != m.faces.end()) {
            index = known->second;
        } else {
            // Fontconfig picks the nearest installed face for the name.
            index = m.next_face++;
            // The leading space is FLTK's mark for a plain face, neither bold nor italic.
            // Fl::set_font keeps the pointer and does not copy the text, so face_names must hold
            // each string at a fixed address for as long as the font is in use.
            m.face_names.push_back(" " + face);
            Fl::set_font(index, m.face_names.back().c_str());
            m.faces[face] = index;
        }
        Impl::FontRec font;
        font.face = index;
        // 9 points at 96 dpi give 12 pixels, 8 points give 10.67 and so 11; the result is never
        // below 1.
        font.pixels = std::max(1, static_cast<int>(std::lround(points * m.dpi / 72.0)));
        result = m.next_handle++;
        m.fonts[result] = font;
    });
    return result;
}

// Uses the formula of MakeFont but without its lower limit of 1.
int FltkToolkit::FontPixels(int points) {
    Impl& m = *impl_;
    int pixels = 0;
    m.Run([&] { pixels = static_cast<int>(std::lround(points * m.dpi / 72.0)); });
    return pixels;
}

Handle FltkToolkit::OpenWindow(int number, Rect client, const std::string& title,
                               WindowStyle style) {
    Impl& m = *impl_;
    // Stays 0, the failure value, if the call cannot be carried out; the other calls preset their
    // results in the same way.
    Handle result = 0;
    m.Run([&] { result = m.OpenWindowNow(number, client, title, style); });
    return result;
}
bool FltkToolkit::IsWindow(Handle window) {
    Impl& m = *impl_;
    bool result = false;
    m.Run([&] { result = window != 0 && m.windows.count(window) != 0; });
    return result;
}

void FltkToolkit::CloseWindow(Handle window) {
    Impl& m = *impl_;
    m.Run([&] { m.CloseWindowNow(window); });
}

void FltkToolkit::UseWindow(Handle window) {
    Impl& m = *impl_;
    // The handle is not checked here: an unknown one shows up when the next control is added and
    // gets handle 0.
    m.Run([&] { m.current = window; });
}

Handle FltkToolkit::AddLabel(int number, Rect r, const std::string& text, LabelAlign align) {
    Handle result = 0;
    impl_->Run([&] { result = impl_->AddControl(Kind::Label, number, r, text, align); });
    return result;
}

Handle FltkToolkit::AddCheckbox(int number, Rect r, const std::string& text) {
    Handle result = 0;
    impl_->Run(
        [&] { result = impl_->AddControl(Kind::Checkbox, number, r, text, LabelAlign::Left); });
    return result;
}

Handle FltkToolkit::AddButton(int number, Rect r, const std::string& text) {
    Handle result = 0;
    impl_->Run(
        [&] { result = impl_->AddControl(Kind::Button, number, r, text, LabelAlign::Centre); });
    return result;
}

Handle FltkToolkit::AddFrame(int number, Rect r, const std::string& text) {
    Handle result = 0;
    impl_->Run([&] { result = impl_->AddControl(Kind::Frame, number, r, text, LabelAlign::Left); });
    return result;
}

Handle FltkToolkit::AddList(int number, Rect r) {
    Handle result = 0;
    impl_->Run([&] { result = impl_->AddControl(Kind::List, number, r, "", LabelAlign::Left); });
    return result;
}

// Changes nothing unless both the control and the font are known. Face and size are copied into
// the widget, so it does not refer to the font record later.
void FltkToolkit::SetFont(Handle control, Handle font) {
    Impl& m = *impl_;
    m.Run([&] {
        Impl::ControlRec* c = m.FindControl(control);
        auto f = m.fonts.find(font);
        if (c == nullptr || f == m.fonts.end()) return;
        c->widget->labelfont(f->second.face);
        c->widget->labelsize(f->second.pixels);
        // The rows of a list have a font of their own, apart from the label's.
        if (c->kind == Kind::List) {
            auto* list = static_cast<Fl_Hold_Browser*>(c->widget);
            list->textfont(f->second.face);
            list->textsize(f->second.pixels);
        }
        // Boxless widgets do not clear behind themselves: the old label would stay under the new.
        if (c->widget->parent() != nullptr) c->widget->parent()->damage(FL_DAMAGE_ALL);
        c->widget->redraw();
    });
}

int FltkToolkit::GetState(Handle control) {
    Impl& m = *impl_;
    int result = 0;
    m.Run([&] {
        Impl::ControlRec* c = m.FindControl(control);
        if (c == nullptr) return;
        if (c->kind == Kind::Checkbox) {
            result = static_cast<Fl_Check_Button*>(c->widget)->value() ? 1 : 0;
        } else if (c->kind == Kind::List) {
            // FLTK counts rows from 1 and uses 0 for no selection: row 3 becomes 2, and 0 becomes
            // -1.
            result = static_cast<Fl_Hold_Browser*>(c->widget)->value() - 1;
        }
    });
    return result;
}

// Setting a value from code does not run the widget's callback, so no Control event follows. Kinds
// other than checkbox and list are left alone.
void FltkToolkit::SetState(Handle control, int state) {
    Impl& m = *impl_;
    m.Run([&] {
        Impl::ControlRec* c = m.FindControl(control);
        if (c == nullptr) return;
        if (c->kind == Kind::Checkbox) {
            static_cast<Fl_Check_Button*>(c->widget)->value(state != 0 ? 1 : 0);
        } else if (c->kind == Kind::List) {
            auto* list = static_cast<Fl_Hold_Browser*>(c->widget);
            // A row outside the list clears the selection.
            if (state >= 0 && state < list->size()) {
                // In a list of three rows, state 2 selects FLTK's row 3, while state 3 already
                // lies outside.
                list->value(state + 1);
            } else {
                list->deselect();
            }
        }
    });
}

void FltkToolkit::SetText(Handle control, const std::string& text) {
    Impl& m = *impl_;
    m.Run([&] {
        Impl::ControlRec* c = m.FindControl(control);
        if (c == nullptr) return;
        // The widget makes its own copy, which it needs because the converted string ends with
        // this statement.
        c->widget->copy_label(Displayable(text).c_str());
        c->widget->redraw_label();
        if (c->widget->parent() != nullptr) c->widget->parent()->damage(FL_DAMAGE_ALL);
        c->widget->redraw();
    });
}

void FltkToolkit::AppendItem(Handle list, const std::string& text) {
    Impl& m = *impl_;
    m.Run([&] {
        Impl::ControlRec* c = m.FindControl(list);
        if (c == nullptr || c->kind != Kind::List) return;
        static_cast<Fl_Hold_Browser*>(c->widget)->add(Displayable(text).c_str());
    });
}

void FltkToolkit::ClearItems(Handle list) {
    Impl& m = *impl_;
    m.Run([&] {
        Impl::ControlRec* c = m.FindControl(list);
        if (c == nullptr || c->kind != Kind::List) return;
        static_cast<Fl_Hold_Browser*>(c->widget)->clear();
    });
}

void FltkToolkit::SetEnabled(Handle control, bool enabled) {
    Impl& m = *impl_;
    m.Run([&] {
        Impl::ControlRec* c = m.FindControl(control);
        if (c == nullptr) return;
        if (enabled) {
            c->widget->activate();
        } else {
            c->widget->deactivate();
        }
    });
}

bool FltkToolkit::IsControl(Handle control) {
    Impl& m = *impl_;
    bool result = false;
    m.Run([&] { result = m.FindControl(control) != nullptr; });
    return result;
}

void FltkToolkit::OpenUrl(const std::string& url) {
    // The shell starts the handler in the background and ends at once, so it is reaped here
    // and the handler, which may run as long as the browser, never becomes our zombie. The
    // address is an argument, never part of the command text. Descriptors above stderr (the
    // console socket among them) are not handed on.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    // Standard input, output and error go to /dev/null, so the handler neither reads from nor
    // writes to the program's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // "sh" fills $0 and the address becomes $1. Quoted there, it stays one word even with spaces
    // or '&' in it.
    const char* argv[] = {"/bin/sh", "-c", "xdg-open \"$1\" &", "sh", url.c_str(), nullptr};
    pid_t pid = 0;
    int rc =
        posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    int status = 0;
    // A wait interrupted by a signal is repeated; any other outcome ends the loop, and the exit
    // status is not looked at.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Titles come in the order the boxes were opened, so the first belongs to the box AnswerMessageBox
// would answer.
std::vector<std::string> FltkToolkit::MessageBoxTitles() {
    Impl& m = *impl_;
    std::vector<std::string> titles;
    m.Run([&] {
        for (auto& box : m.boxes)
            titles.push_back(box->title);
    });
    return titles;
}

// Answers the box that has been open longest, by the same path as a click; false means that none
// was open.
bool FltkToolkit::AnswerMessageBox(Answer answer) {
    Impl& m = *impl_;
    bool answered = false;
    m.Run([&] {
        if (m.boxes.empty()) return;
        m.FinishBox(m.boxes.front().get(), answer);
        answered = true;
    });
    return answered;
}

std::unique_ptr<Toolkit> MakeFltkToolkit() {
    return std::make_unique<FltkToolkit>();
}

// Describes the controls from the live widgets, in the window's child order, and takes only the
// number from the records. An unknown window gives an empty list.
std::vector<FltkToolkit::ControlView> FltkToolkit::ControlViews(Handle window) {
    Impl& m = *impl_;
    std::vector<ControlView> views;
    m.Run([&] {
        auto w = m.windows.find(window);
        if (w == m.windows.end()) return;
        std::map<const Fl_Widget*, const Impl::ControlRec*> by_widget;
        for (const auto& [h, c] : m.controls) {
            if (c.window == window) by_widget[c.widget] = &c;
        }
        for (int i = 0; i < w->second.window->children(); ++i) {
            const Fl_Widget* widget = w->second.window->child(i);
            auto rec = by_widget.find(widget);
            if (rec == by_widget.end()) continue;  // the resize anchor
            ControlView v;
            v.number = rec->second->number;
            v.rect = {widget->x(), widget->y(), widget->w(), widget->h()};
            v.text = widget->label() != nullptr ? widget->label() : "";
            // The check button is itself derived from Fl_Button, so it must be tested first or it
            // would be reported as a button.
            if (dynamic_cast<const Fl_Check_Button*>(widget) != nullptr) {
                v.kind = "checkbox";
            } else if (dynamic_cast<const Fl_Button*>(widget) != nullptr) {
                v.kind = "button";
            } else if (dynamic_cast<const Fl_Hold_Browser*>(widget) != nullptr) {
                // Frames and labels are both plain Fl_Box widgets, told apart by the box type
                // AddControl gave them.
                v.kind = "list";
            } else if (widget->box() == FL_ENGRAVED_FRAME) {
                v.kind = "frame";
            } else {
                v.kind = "label";
                // Centre has no bit of its own: when neither left nor right is set the text is
                // centred, and the box type tells the sunken variant.
                const Fl_Align place = widget->align() & (FL_ALIGN_LEFT | FL_ALIGN_RIGHT);
                v.align = place == FL_ALIGN_LEFT              ? "left"
                          : place == FL_ALIGN_RIGHT           ? "right"
                          : widget->box() == FL_THIN_DOWN_BOX ? "centre sunken"
                                                              : "centre";
            }
            // Only faces registered by MakeFont are found; a control still in the default font
            // leaves this field as it was.
            for (const auto& [face, index] : m.faces) {
                if (index == widget->labelfont()) v.font = face;
            }
            v.font_pixels = widget->labelsize();
            views.push_back(v);
        }
    });
    return views;
}

// Position on the screen and client size; all zeros for an unknown window.
Rect FltkToolkit::ClientRect(Handle window) {
    Impl& m = *impl_;
    Rect r;
    m.Run([&] {
        auto w = m.windows.find(window);
        if (w != m.windows.end()) {
            const Fl_Window* win = w->second.window;
            r = {win->x(), win->y(), win->w(), win->h()};
        }
    });
    return r;
}

unsigned long FltkToolkit::NativeWindow(Handle window) {
    Impl& m = *impl_;
    unsigned long id = 0;
    m.Run([&] {
        auto w = m.windows.find(window);
        // A window has a native id only once it has been shown; until then the result stays 0.
        if (w != m.windows.end() && w->second.window->shown()) id = fl_xid(w->second.window);
    });
    return id;
}

}  // namespace surfmix::ui
