// SIGINT and SIGTERM for the FLTK toolkit: the handler only notes the signal and wakes the GUI
// thread through its pipe; the GUI thread turns it into answers and close events.
#include "ui/ui_fltk_internal.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>

namespace surfmix::ui {
namespace {

std::atomic<bool> g_signalled{false};
std::atomic<bool> g_seen{false};  // stays set: start-up asks after the signal was handled
std::atomic<int> g_wake_fd{-1};
std::atomic<void (*)()> g_stop_hook{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void OnStopSignal(int) {
    int saved = errno;
    g_signalled.store(true);
    g_seen.store(true);
    int fd = g_wake_fd.load();
    if (fd >= 0) {
        char c = 's';
        ssize_t n = write(fd, &c, 1);
        (void)n;
    }
    errno = saved;
}

}  // namespace

namespace fltk {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void InstallStopSignals(FltkToolkit::Impl& impl, int wake_fd) {
    g_signalled.store(false);
    g_seen.store(false);
    g_wake_fd.store(wake_fd);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &impl.old_int);
    sigaction(SIGTERM, &action, &impl.old_term);
    impl.signals_installed = true;
}

void RestoreStopSignals(FltkToolkit::Impl& impl) {
    if (impl.signals_installed) {
        sigaction(SIGINT, &impl.old_int, nullptr);
        sigaction(SIGTERM, &impl.old_term, nullptr);
        pthread_sigmask(SIG_SETMASK, &impl.old_mask, nullptr);
        impl.signals_installed = false;
    }
    g_wake_fd.store(-1);
}

bool StopSignalSeen() {
    return g_seen.load();
}

}  // namespace fltk

bool FltkToolkit::StopAsked() {
    return fltk::StopSignalSeen();
}

void FltkToolkit::SetStopHook(void (*hook)()) {
    g_stop_hook.store(hook);
}

Answer FltkToolkit::Impl::SafeAnswer(Buttons buttons) {
    return buttons == Buttons::Ok ? Answer::Ok : Answer::No;
}

// A stop signal during start-up must not wait for an operator who is not coming: open boxes get
// their safe answer and dialogs their close, so start-up runs on along its own paths (a
// cancelled device choice ends the program, a declined retry goes on to the main window) and the
// main window, once there, closes into the normal shutdown.
void FltkToolkit::Impl::DeliverSignal() {
    if (g_signalled.exchange(false)) {
        if (!stopping) {
            void (*hook)() = g_stop_hook.load();
            if (hook != nullptr) hook();
        }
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

}  // namespace surfmix::ui
