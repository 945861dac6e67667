/*
 * Keeps process-wide counts of posted and handled requests, and a step counter a real-time thread
 * can sleep on. Each step raises that counter and, if a thread is waiting, wakes it. The waiter
 * must take its mark before it looks at the counts: a step between the look and the sleep then
 * makes the wait return at once.
 */
#include "drivers/core_progress.h"

#include <atomic>
#include <thread>

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

namespace surfmix::midi {
namespace {

std::atomic<std::uint64_t> g_posted{0};
std::atomic<std::uint64_t> g_handled{0};
std::atomic<std::uint32_t> g_progress{0};  // bumped on every step; the futex word
std::atomic<int> g_waiters{0};

// The kernel compares the futex word as a plain 32-bit integer, so the atomic may hold nothing
// else.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

#ifdef __linux__
std::uint32_t* FutexWord() {
    return reinterpret_cast<std::uint32_t*>(&g_progress);
}
#endif

}  // namespace

void NoteRequestPosted() {
    g_posted.fetch_add(1);
}

void NoteRequestHandled() {
    g_handled.fetch_add(1);
    // Comes after the count, so that a woken waiter already finds the request counted.
    NoteCoreProgress();
}

void SettleCoreRequests() {
    g_handled.store(g_posted.load());
    NoteCoreProgress();
}

std::uint64_t CoreRequestsPosted() {
    return g_posted.load();
}

std::uint64_t CoreRequestsHandled() {
    return g_handled.load();
}

void NoteCoreProgress() {
    g_progress.fetch_add(1);
    // Sequentially consistent with the waiter's count and its look at the word: either it sees
    // this step, or this sees it waiting.
    if (g_waiters.load() == 0) return;
#ifdef __linux__
    syscall(SYS_futex, FutexWord(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#endif
}

std::uint32_t CoreProgressMark() {
    return g_progress.load();
}

bool WaitCoreProgress(std::uint32_t mark, std::chrono::nanoseconds timeout) {
    if (timeout <= std::chrono::nanoseconds::zero()) return false;
    g_waiters.fetch_add(1);
    bool moved = g_progress.load() != mark;
#ifdef __linux__
    if (!moved) {
        timespec ts{static_cast<time_t>(timeout.count() / 1000000000),
                    static_cast<long>(timeout.count() % 1000000000)};
        // The kernel sleeps only while the word still equals mark, so a step just after the check
        // above isn't missed. A signal can also end the sleep early, hence the second look.
        syscall(SYS_futex, FutexWord(), FUTEX_WAIT_PRIVATE, mark, &ts, nullptr, 0);
        moved = g_progress.load() != mark;
    }
#else
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!moved && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
        moved = g_progress.load() != mark;
    }
#endif
    g_waiters.fetch_sub(1);
    return moved;
}

}  // namespace surfmix::midi
