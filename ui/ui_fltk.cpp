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
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace surfmix::ui {
namespace {

// Labels are drawn without FLTK's '@' symbol codes: device names and addresses are shown as
// they are.
constexpr Fl_Labeltype kPlainLabel = FL_FREE_LABELTYPE;
// Close to the size of the default dialog font of the other platform.
constexpr Fl_Fontsize kDefaultFontSize = 11;

void DrawPlainLabel(const Fl_Label* label, int x, int y, int w, int h, Fl_Align align) {
    fl_font(label->font, label->size);
    fl_color(label->color);
    fl_draw(label->value, x, y, w, h, align, label->image, 0);
}

void MeasurePlainLabel(const Fl_Label* label, int& w, int& h) {
    fl_font(label->font, label->size);
    fl_measure(label->value, w, h, 0);
}

// FLTK draws a carriage return as a glyph; line breaks come as CR LF.
std::string Displayable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r') out.push_back(c);
    }
    return out;
}

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// SIGINT/SIGTERM: the handler only sets the flag and writes to the GUI thread's wake pipe.
std::atomic<bool> g_signalled{false};
std::atomic<int> g_wake_fd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void OnStopSignal(int) {
    int saved = errno;
    g_signalled.store(true);
    int fd = g_wake_fd.load();
    if (fd >= 0) {
        char c = 's';
        ssize_t n = write(fd, &c, 1);
        (void)n;
    }
    errno = saved;
}

enum class Kind { Label, Checkbox, Button, Frame, List };

}  // namespace

struct FltkToolkit::Impl {
    struct WindowRec;

    struct ControlRec {
        Impl* impl = nullptr;
        Handle self = 0;
        Handle window = 0;
        int number = kAutoNumber;
        Kind kind = Kind::Label;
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
        Fl_Fontsize pixels = kDefaultFontSize;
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
    bool quit = false;  // GUI thread only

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

    // Runs fn on the GUI thread and waits for it. False when fn did not run because the GUI
    // thread is not running.
    bool Run(const std::function<void()>& fn) {
        if (std::this_thread::get_id() == gui_id) {
            fn();
            return true;
        }
        auto done = std::make_shared<std::promise<bool>>();
        std::future<bool> finished = done->get_future();
        {
            std::lock_guard<std::mutex> hold(task_mutex);
            if (!running) return false;
            tasks.push_back([&fn, done] {
                fn();
                done->set_value(true);
            });
        }
        Wake();
        // A task dropped unrun at shutdown breaks the promise, which also ends this wait.
        finished.wait();
        try {
            return finished.get();
        } catch (const std::future_error&) {
            return false;
        }
    }

    void Wake() {
        char c = 't';
        ssize_t n = write(pipe_write, &c, 1);  // a full pipe already has a wake-up pending
        (void)n;
    }

    void RunTasks() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard<std::mutex> hold(task_mutex);
                if (tasks.empty()) return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
        }
    }

    static void OnWake(int fd, void* data) {
        char buffer[64];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
        auto* impl = static_cast<Impl*>(data);
        impl->RunTasks();
        impl->DeliverSignal();
    }

    void PushEvent(const Event& e) {
        std::lock_guard<std::mutex> hold(event_mutex);
        events.push_back(e);
        event_cv.notify_all();
    }

    void PushClose(Handle window) {
        Event e;
        e.kind = EventKind::Close;
        e.window = window;
        PushEvent(e);
    }

    static Answer SafeAnswer(Buttons buttons) {
        return buttons == Buttons::Ok ? Answer::Ok : Answer::No;
    }

    // A stop signal during start-up must not wait for an operator who is not coming: open boxes
    // get their safe answer and dialogs their close, so start-up runs on along its own paths
    // (a cancelled device choice ends the program, a declined retry goes on to the main window)
    // and the main window, once there, closes into the normal shutdown.
    void DeliverSignal() {
        if (g_signalled.exchange(false)) {
            stopping = true;
            main_close_owed = true;
            while (!boxes.empty()) {
                BoxRec* box = boxes.front().get();
                FinishBox(box, SafeAnswer(box->buttons));
            }
            for (auto& [h, w] : windows) {
                if (w.style == WindowStyle::Dialog) PushClose(h);
            }
        }
        if (!main_close_owed) return;
        for (auto& [h, w] : windows) {
            if (w.style != WindowStyle::Main) continue;
            main_close_owed = false;
            PushClose(h);
            return;
        }
    }

    void GuiMain(std::promise<bool>* started) {
        // The stop signals come to this thread alone (every thread started after Init blocks
        // them), so their handler always runs where the wake pipe is read, and no other thread
        // is interrupted by them.
        sigset_t stop = StopSignals();
        pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
        if (fl_display == nullptr) {
            // FLTK ends the process when it cannot open the display itself; a missing display is
            // reported by Init instead.
            Display* display = XOpenDisplay(nullptr);
            if (display == nullptr) {
                started->set_value(false);
                return;
            }
            fl_open_display(display);
        }
        const char* xft_dpi = XGetDefault(fl_display, "Xft", "dpi");
        double value = xft_dpi != nullptr ? std::atof(xft_dpi) : 0.0;
        dpi = value >= 48.0 && value <= 480.0 ? value : 96.0;
        Fl::set_labeltype(kPlainLabel, DrawPlainLabel, MeasurePlainLabel);
        FL_NORMAL_SIZE = kDefaultFontSize;
        // The layout was drawn for a narrow dialog face; fontconfig falls back to the default
        // sans face where this one is missing.
        Fl::set_font(FL_HELVETICA, "Liberation Sans");
        Fl_Window::default_xclass("surfmix");
        Fl::add_fd(pipe_read, FL_READ, OnWake, this);
        started->set_value(true);
        while (!quit)
            Fl::wait(0.5);
        Fl::remove_fd(pipe_read);
        XFlush(fl_display);
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> hold(task_mutex);
            running = false;
            dropped.swap(tasks);
        }
    }

    // --- GUI-thread helpers ---
    ControlRec* FindControl(Handle h) {
        auto c = controls.find(h);
        if (c == controls.end() || windows.count(c->second.window) == 0) return nullptr;
        return &c->second;
    }

    static void OnWindowClose(Fl_Widget*, void* data) {
        // Escape also reaches a window's callback; only the close box counts.
        if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
        auto* w = static_cast<WindowRec*>(data);
        if (w->style == WindowStyle::Tool) return;  // a progress window cannot be closed
        Event e;
        e.kind = EventKind::Close;
        e.window = w->self;
        w->impl->PushEvent(e);
    }

    static void OnControl(Fl_Widget*, void* data) {
        auto* c = static_cast<ControlRec*>(data);
        Event e;
        e.kind = EventKind::Control;
        e.window = c->window;
        e.control = c->self;
        e.number = c->number;
        c->impl->PushEvent(e);
    }

    static void OnSelect(Fl_Widget*, void* data) {
        // No event of its own, but the waiting loop looks at the selection at once.
        Impl* impl = static_cast<ControlRec*>(data)->impl;
        std::lock_guard<std::mutex> hold(impl->event_mutex);
        impl->woken = true;
        impl->event_cv.notify_all();
    }

    void CloseWindowNow(Handle h) {
        auto w = windows.find(h);
        if (w == windows.end()) return;
        for (auto c = controls.begin(); c != controls.end();) {
            c = c->second.window == h ? controls.erase(c) : std::next(c);
        }
        w->second.window->hide();
        delete w->second.window;
        windows.erase(w);
        if (current == h) current = 0;
        std::lock_guard<std::mutex> hold(event_mutex);
        std::erase_if(events, [h](const Event& e) { return e.window == h; });
    }

    Handle AddControl(Kind kind, int number, Rect r, const std::string& text, LabelAlign align) {
        auto w = windows.find(current);
        if (w == windows.end()) return 0;
        Fl_Widget* widget = nullptr;
        switch (kind) {
            case Kind::Label: {
                auto* box = new Fl_Box(r.x, r.y, r.w, r.h);
                // A filled box, so that changed text does not draw over the old one.
                box->box(align == LabelAlign::CentreSunken ? FL_THIN_DOWN_BOX : FL_FLAT_BOX);
                box->align(
                    FL_ALIGN_INSIDE | FL_ALIGN_WRAP |
                    (align == LabelAlign::Left ? FL_ALIGN_LEFT | FL_ALIGN_TOP : FL_ALIGN_CENTER));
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
                list->when(FL_WHEN_CHANGED);
                list->textsize(kDefaultFontSize);
                widget = list;
                break;
            }
        }
        widget->labeltype(kPlainLabel);
        widget->labelsize(kDefaultFontSize);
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
        if (kind == Kind::Checkbox || kind == Kind::Button) widget->callback(OnControl, &c);
        if (kind == Kind::List) widget->callback(OnSelect, &c);
        widget->redraw();
        return h;
    }

    static void OnBoxButton(Fl_Widget*, void* data) {
        auto* tag = static_cast<ButtonTag*>(data);
        tag->box->impl->FinishBox(tag->box, tag->answer);
    }

    static void OnBoxClose(Fl_Widget*, void* data) {
        // Closing an OK box is OK; closing a Yes/No box declines.
        auto* box = static_cast<BoxRec*>(data);
        box->impl->FinishBox(box, box->buttons == Buttons::Ok ? Answer::Ok : Answer::No);
    }

    void FinishBox(BoxRec* box, Answer answer) {
        if (box->buttons == Buttons::Ok) answer = Answer::Ok;
        if (box->buttons == Buttons::YesNo && answer == Answer::Ok) answer = Answer::Yes;
        box->answer.set_value(answer);
        box->window->hide();
        Fl::delete_widget(box->window);  // may be inside the window's own callback
        std::erase_if(button_tags, [box](const ButtonTag& t) { return t.box == box; });
        boxes.remove_if([box](const std::unique_ptr<BoxRec>& b) { return b.get() == box; });
    }

    void OpenBox(std::unique_ptr<BoxRec> owned) {
        if (stopping) {
            owned->answer.set_value(SafeAnswer(owned->buttons));
            return;
        }
        BoxRec* box = owned.get();
        boxes.push_back(std::move(owned));
        constexpr int kMargin = 16, kButtonW = 84, kButtonH = 26, kMaxTextW = 480;
        const std::string text = Displayable(box->text);
        fl_font(FL_HELVETICA, kDefaultFontSize + 1);
        int tw = 0, th = 0;
        fl_measure(text.c_str(), tw, th, 0);
        if (tw > kMaxTextW) {
            tw = kMaxTextW;
            th = 0;
            fl_measure(text.c_str(), tw, th, 0);
        }
        int buttons_w = box->buttons == Buttons::Ok ? kButtonW : 2 * kButtonW + 10;
        int w = std::max({tw + 2 * kMargin, buttons_w + 2 * kMargin, 240});
        int h = th + 3 * kMargin + kButtonH;
        auto* win = new Fl_Double_Window(w, h);
        win->copy_label(Displayable(box->title).c_str());
        auto* label = new Fl_Box(kMargin, kMargin, w - 2 * kMargin, th);
        label->labeltype(kPlainLabel);
        label->labelsize(kDefaultFontSize + 1);
        label->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_WRAP);
        label->copy_label(text.c_str());
        int bx = (w - buttons_w) / 2, by = h - kMargin - kButtonH;
        auto add_button = [&](const char* caption, Answer answer, bool is_default) {
            Fl_Button* b = is_default ? new Fl_Return_Button(bx, by, kButtonW, kButtonH)
                                      : new Fl_Button(bx, by, kButtonW, kButtonH);
            b->copy_label(caption);
            button_tags.push_back(ButtonTag{box, answer});
            b->callback(OnBoxButton, &button_tags.back());
            bx += kButtonW + 10;
        };
        if (box->buttons == Buttons::Ok) {
            add_button("OK", Answer::Ok, true);
        } else {
            add_button("&Yes", Answer::Yes, true);
            add_button("&No", Answer::No, false);
        }
        win->end();
        win->callback(OnBoxClose, box);
        int sx, sy, sw, sh;
        Fl::screen_xywh(sx, sy, sw, sh, 0);
        win->position(sx + (sw - w) / 2, sy + (sh - h) / 2);
        win->set_modal();
        box->window = win;
        win->show();
    }

    void CloseEverything() {
        while (!boxes.empty()) {
            BoxRec* box = boxes.front().get();
            FinishBox(box, SafeAnswer(box->buttons));
        }
        while (!windows.empty())
            CloseWindowNow(windows.begin()->first);
        fonts.clear();
        Fl::flush();
    }
};

FltkToolkit::FltkToolkit() : impl_(std::make_unique<Impl>()) {}

FltkToolkit::~FltkToolkit() {
    Teardown();
}

namespace {
std::atomic<bool> g_toolkit_active{false};
}

bool FltkToolkit::Init() {
    Impl& m = *impl_;
    if (m.gui.joinable()) return true;
    if (g_toolkit_active.exchange(true)) return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_toolkit_active.store(false);
        return false;
    }
    m.pipe_read = fds[0];
    m.pipe_write = fds[1];
    m.quit = false;
    m.stopping = false;
    m.main_close_owed = false;
    {
        std::lock_guard<std::mutex> hold(m.task_mutex);
        m.running = true;
    }
    std::promise<bool> started;
    std::future<bool> ok = started.get_future();
    const sigset_t stop = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, &m.old_mask);
    m.gui = std::thread([&m, &started] { m.GuiMain(&started); });
    m.gui_id = m.gui.get_id();
    if (!ok.get()) {
        m.gui.join();
        pthread_sigmask(SIG_SETMASK, &m.old_mask, nullptr);
        {
            std::lock_guard<std::mutex> hold(m.task_mutex);
            m.running = false;
        }
        close(m.pipe_read);
        close(m.pipe_write);
        m.pipe_read = m.pipe_write = -1;
        m.gui_id = {};
        g_toolkit_active.store(false);
        return false;
    }
    g_signalled.store(false);
    g_wake_fd.store(m.pipe_write);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &m.old_int);
    sigaction(SIGTERM, &action, &m.old_term);
    m.signals_installed = true;
    return true;
}

void FltkToolkit::Teardown() {
    Impl& m = *impl_;
    if (!m.gui.joinable()) return;
    if (m.signals_installed) {
        sigaction(SIGINT, &m.old_int, nullptr);
        sigaction(SIGTERM, &m.old_term, nullptr);
        pthread_sigmask(SIG_SETMASK, &m.old_mask, nullptr);
        m.signals_installed = false;
    }
    g_wake_fd.store(-1);
    m.Run([&m] {
        m.CloseEverything();
        m.quit = true;
    });
    m.gui.join();
    m.gui_id = {};
    close(m.pipe_read);
    close(m.pipe_write);
    m.pipe_read = m.pipe_write = -1;
    g_toolkit_active.store(false);
}

Answer FltkToolkit::ShowMessage(const std::string& title, const std::string& text,
                                Buttons buttons) {
    Impl& m = *impl_;
    auto box = std::make_unique<Impl::BoxRec>();
    box->impl = &m;
    box->title = title;
    box->text = text;
    box->buttons = buttons;
    std::future<Answer> answer = box->answer.get_future();
    bool shown = m.Run([&m, &box] { m.OpenBox(std::move(box)); });
    if (!shown) {
        // No display: the text still reaches whoever started the program.
        std::fprintf(stderr, "%s\n%s\n", title.c_str(), Displayable(text).c_str());
        return buttons == Buttons::Ok ? Answer::Ok : Answer::No;
    }
    return answer.get();
}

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
            m.face_names.push_back(" " + face);
            Fl::set_font(index, m.face_names.back().c_str());
            m.faces[face] = index;
        }
        Impl::FontRec font;
        font.face = index;
        font.pixels = std::max(1, static_cast<int>(std::lround(points * m.dpi / 72.0)));
        result = m.next_handle++;
        m.fonts[result] = font;
    });
    return result;
}

int FltkToolkit::FontPixels(int points) {
    Impl& m = *impl_;
    int pixels = 0;
    m.Run([&] { pixels = static_cast<int>(std::lround(points * m.dpi / 72.0)); });
    return pixels;
}

Handle FltkToolkit::OpenWindow(int number, Rect client, const std::string& title,
                               WindowStyle style) {
    Impl& m = *impl_;
    Handle result = 0;
    m.Run([&] {
        if (client.w <= 0 || client.h <= 0) return;
        auto* win = new Fl_Double_Window(client.w, client.h);
        win->end();
        win->copy_label(Displayable(title).c_str());
        if (style == WindowStyle::Main) {
            // An invisible 1x1 resizable past the bottom-right corner: the border can be
            // dragged while every control keeps its place and size.
            auto* anchor = new Fl_Box(client.w, client.h, 1, 1);
            win->add(anchor);
            win->resizable(anchor);
            win->size_range(64, 32);
            win->position(client.x, client.y);
        } else {
            int sx, sy, sw, sh;
            Fl::screen_xywh(sx, sy, sw, sh, 0);
            win->position(sx + (sw - client.w) / 2, sy + (sh - client.h) / 2);
        }
        Handle h = m.next_handle++;
        Impl::WindowRec& rec = m.windows[h];
        rec.impl = &m;
        rec.self = h;
        rec.number = number;
        rec.style = style;
        rec.window = win;
        win->callback(Impl::OnWindowClose, &rec);
        win->show();
        m.current = h;
        result = h;
        if (m.stopping && style == WindowStyle::Dialog) m.PushClose(h);
        m.DeliverSignal();
    });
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

void FltkToolkit::SetFont(Handle control, Handle font) {
    Impl& m = *impl_;
    m.Run([&] {
        Impl::ControlRec* c = m.FindControl(control);
        auto f = m.fonts.find(font);
        if (c == nullptr || f == m.fonts.end()) return;
        c->widget->labelfont(f->second.face);
        c->widget->labelsize(f->second.pixels);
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
            result = static_cast<Fl_Hold_Browser*>(c->widget)->value() - 1;
        }
    });
    return result;
}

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

Event FltkToolkit::WaitEvent(int timeout_ms) {
    Impl& m = *impl_;
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeout_ms));
    std::unique_lock<std::mutex> hold(m.event_mutex);
    m.event_cv.wait_until(hold, deadline, [&m] { return !m.events.empty() || m.woken; });
    if (!m.events.empty()) {
        Event e = m.events.front();
        m.events.pop_front();
        return e;
    }
    m.woken = false;
    return Event{};
}

void FltkToolkit::PumpEvents() {
    impl_->Run([] { Fl::flush(); });
}

void FltkToolkit::OpenUrl(const std::string& url) {
    // The shell starts the handler in the background and ends at once, so it is reaped here
    // and the handler, which may run as long as the browser, never becomes our zombie. The
    // address is an argument, never part of the command text. Descriptors above stderr (the
    // console socket among them) are not handed on.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const char* argv[] = {"/bin/sh", "-c", "xdg-open \"$1\" &", "sh", url.c_str(), nullptr};
    pid_t pid = 0;
    int rc =
        posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::vector<std::string> FltkToolkit::MessageBoxTitles() {
    Impl& m = *impl_;
    std::vector<std::string> titles;
    m.Run([&] {
        for (auto& box : m.boxes)
            titles.push_back(box->title);
    });
    return titles;
}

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

}  // namespace surfmix::ui
