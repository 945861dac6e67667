/*
 * Lets the bridge run without a display, by installing a toolkit that writes messages to stderr
 * and opens no main window. SIGINT and SIGTERM take the place of the close button: the handler
 * sets g_stop and writes a byte to a pipe, which wakes the loop from its wait. StartUnattended
 * sets this up and EndUnattended undoes it. Between the two, RunUnattendedLoop repeats the main
 * loop's housekeeping until a stop is noted.
 */
#include "app/unattended.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#endif

#include "app/main_window.h"
#include "console/relink.h"

namespace surfmix {
namespace {

std::atomic<bool> g_unattended{false};
std::atomic<bool> g_stop{false};
std::mutex g_say_mutex;  // one message's lines stay together

#ifndef _WIN32
// The signal handler reads this on whichever thread it interrupts, hence the atomic; -1 means
// there is no pipe to write to.
std::atomic<int> g_wake_write{-1};
int g_wake_read = -1;
struct sigaction g_old_int {};
struct sigaction g_old_term {};
bool g_handlers_installed = false;

// Any thread may take the signal: it only notes it and wakes the loop.
void OnStopSignal(int) {
    // The write below may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    g_stop.store(true);
    const int fd = g_wake_write.load();
    if (fd >= 0) {
        const char c = 's';
        ssize_t n = write(fd, &c, 1);
        (void)n;
    }
    errno = saved;
}
#endif

// True when a stop signal came, waiting at most ms for one.
bool WaitForStop(int ms) {
#ifndef _WIN32
    if (g_stop.load()) return true;
    if (g_wake_read >= 0) {
        pollfd p{g_wake_read, POLLIN, 0};
        // A signal can also make poll fail with -1; the flag returned below still reports the
        // stop.
        if (poll(&p, 1, ms) > 0) {
            char buffer[16];
            // Empties the pipe so old bytes do not wake the next wait. The loop ends because the
            // read end is non-blocking.
            while (read(g_wake_read, buffer, sizeof buffer) > 0) {
            }
        }
        return g_stop.load();
    }
#endif
    // Without a pipe nothing cuts the sleep short, so a stop is seen up to ms late.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return g_stop.load();
}

UnattendedToolkit& Toolkit() {
    // Static, so the pointer handed to SetUi stays valid after StartUnattended returns.
    static UnattendedToolkit toolkit;
    return toolkit;
}

}  // namespace

void SayToJournal(const std::string& text) {
    std::lock_guard<std::mutex> hold(g_say_mutex);
    std::fprintf(stderr, "Surfmix: %s\n", text.c_str());
    std::fflush(stderr);
}

void StartUnattended() {
    // Cleared before the handlers go in, so a signal that arrives during the set-up is kept.
    g_stop.store(false);
    ui::SetUi(&Toolkit());
    g_unattended.store(true);
#ifndef _WIN32
    int fds[2];
    // Non-blocking at both ends: the handler must not hang on a full pipe, nor the draining read
    // on an empty one.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        g_wake_read = fds[0];
        g_wake_write.store(fds[1]);
    }
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &g_old_int);
    sigaction(SIGTERM, &action, &g_old_term);
    g_handlers_installed = true;
    // The thread of a failed toolkit start may have left them blocked on this thread.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
#endif
    // Nobody can mend the settings and start again: a refused login is tried again, slowly.
    SetRefusedLoginRetryMs(kUnattendedRefusedRetryMs);
    SayToJournal(
        "no display could be opened; running without a window (SIGTERM or SIGINT ends it)");
}

void EndUnattended() {
    // The exchange makes this do nothing after a run with a window or on a second call.
    if (!g_unattended.exchange(false)) return;
#ifndef _WIN32
    if (g_handlers_installed) {
        // The old handlers come back before the pipe is closed, so later signals no longer lead to
        // a write into it.
        sigaction(SIGINT, &g_old_int, nullptr);
        sigaction(SIGTERM, &g_old_term, nullptr);
        g_handlers_installed = false;
    }
    const int w = g_wake_write.exchange(-1);
    if (w >= 0) close(w);
    if (g_wake_read >= 0) close(g_wake_read);
    g_wake_read = -1;
#endif
    SetRefusedLoginRetryMs(0);
}

bool RunsUnattended() {
    return g_unattended.load();
}

void RunUnattendedLoop() {
    while (!WaitForStop(kMainLoopWaitMs))
        MainLoopPass();
}

bool UnattendedToolkit::StopAsked() {
    return g_stop.load();
}

ui::Answer UnattendedToolkit::ShowMessage(const std::string& title, const std::string& text,
                                          ui::Buttons buttons) {
    std::string shown;
    for (char c : text) {
        // Message texts written for Windows boxes use "\r\n"; the journal needs only the "\n".
        if (c != '\r') shown.push_back(c);
    }
    const bool question = buttons == ui::Buttons::YesNo;
    {
        std::lock_guard<std::mutex> hold(g_say_mutex);
        std::fprintf(stderr, "Surfmix: %s\n%s\n%s", title.c_str(), shown.c_str(),
                     question ? "(no window: answered No)\n" : "");
        std::fflush(stderr);
    }
    return question ? ui::Answer::No : ui::Answer::Ok;
}

ui::Handle UnattendedToolkit::OpenWindow(int, ui::Rect, const std::string&, ui::WindowStyle style) {
    // The link's progress window only tells; without it the link would not even be tried.
    if (style != ui::WindowStyle::Tool) return 0;
    // Window and labels draw from one rising counter, which IsControl relies on. Only the latest
    // tool window is known.
    progress_ = next_++;
    return progress_;
}

bool UnattendedToolkit::IsWindow(ui::Handle window) {
    return window != 0 && window == progress_;
}

void UnattendedToolkit::CloseWindow(ui::Handle window) {
    if (window == progress_) progress_ = 0;
}

ui::Handle UnattendedToolkit::AddLabel(int, ui::Rect, const std::string&, ui::LabelAlign) {
    return progress_ != 0 ? next_++ : 0;
}

bool UnattendedToolkit::IsControl(ui::Handle control) {
    // With the window at 5 and two labels added, next_ is 8, so 6 and 7 are controls. Labels of an
    // earlier window lie below 5 and fail.
    return control != 0 && progress_ != 0 && control > progress_ && control < next_;
}

ui::Event UnattendedToolkit::WaitEvent(int timeout_ms) {
    // Waits on the stop pipe, so a signal ends the wait early; the event returned is a default one
    // either way.
    WaitForStop(timeout_ms);
    return ui::Event{};
}

}  // namespace surfmix
