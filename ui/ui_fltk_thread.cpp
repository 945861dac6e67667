// The FLTK toolkit's own GUI thread: start and end, carrying each call over to it, and the queue
// of window events that WaitEvent takes from.
#include "ui/ui_fltk_internal.h"

#include <FL/Fl.H>
#include <FL/x.H>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

namespace surfmix::ui {

bool FltkToolkit::Impl::Run(const std::function<void()>& fn) {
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

void FltkToolkit::Impl::Wake() {
    char c = 't';
    ssize_t n = write(pipe_write, &c, 1);  // a full pipe already has a wake-up pending
    (void)n;
}

void FltkToolkit::Impl::RunTasks() {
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

void FltkToolkit::Impl::OnWake(int fd, void* data) {
    char buffer[64];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    auto* impl = static_cast<Impl*>(data);
    impl->RunTasks();
    impl->DeliverSignal();
}

void FltkToolkit::Impl::PushEvent(const Event& e) {
    std::lock_guard<std::mutex> hold(event_mutex);
    events.push_back(e);
    event_cv.notify_all();
}

void FltkToolkit::Impl::PushClose(Handle window) {
    Event e;
    e.kind = EventKind::Close;
    e.window = window;
    PushEvent(e);
}

void FltkToolkit::Impl::GuiMain(std::promise<bool>* started) {
    // The stop signals come to this thread alone (every thread started after Init blocks them),
    // so their handler always runs where the wake pipe is read, and no other thread is
    // interrupted by them.
    sigset_t stop = fltk::StopSignals();
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    if (fl_display == nullptr) {
        // FLTK ends the process when it cannot open the display itself; a missing display is
        // reported by Init instead.
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) {
            no_display.store(true);
            started->set_value(false);
            return;
        }
        fl_open_display(display);
    }
    const char* xft_dpi = XGetDefault(fl_display, "Xft", "dpi");
    double value = xft_dpi != nullptr ? std::atof(xft_dpi) : 0.0;
    dpi = value >= 48.0 && value <= 480.0 ? value : 96.0;
    fltk::SetUpLook();
    Fl::add_fd(pipe_read, FL_READ, OnWake, this);
    started->set_value(true);
    // No time-out: every task (the quit included) and every stop signal comes through the wake
    // pipe, so an idle GUI thread sleeps until there is something to do.
    while (!quit)
        Fl::wait(1e20);
    Fl::remove_fd(pipe_read);
    XFlush(fl_display);
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> hold(task_mutex);
        running = false;
        dropped.swap(tasks);
    }
}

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
    m.no_display.store(false);
    {
        std::lock_guard<std::mutex> hold(m.task_mutex);
        m.running = true;
    }
    std::promise<bool> started;
    std::future<bool> ok = started.get_future();
    const sigset_t stop = fltk::StopSignals();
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
    fltk::InstallStopSignals(m, m.pipe_write);
    return true;
}

void FltkToolkit::Teardown() {
    Impl& m = *impl_;
    if (!m.gui.joinable()) return;
    fltk::RestoreStopSignals(m);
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

bool FltkToolkit::DisplayMissing() {
    return impl_->no_display.load();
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

}  // namespace surfmix::ui
