/*
 * Holds the pending events under one lock and, separately, a counting signal to wait on. A release
 * made before the wait stays in the count, so that wake-up is not lost.
 */
#include "translate/event_queue.h"

#include <chrono>

namespace surfmix {

std::recursive_mutex QueueLock;
CountingSemaphore QueueSignal;
std::deque<ControlEvent> EventQueue;

void CountingSemaphore::Release() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // At kMax further releases add nothing, so the count cannot overflow.
        if (count_ < kMax) ++count_;
    }
    cv_.notify_one();
}

void CountingSemaphore::Acquire() {
    std::unique_lock<std::mutex> hold(mutex_);
    cv_.wait(hold, [this] { return count_ > 0; });
    --count_;
}

bool CountingSemaphore::TryAcquireFor(int ms) {
    std::unique_lock<std::mutex> hold(mutex_);
    // On a timeout the count stays untouched.
    if (!cv_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return count_ > 0; })) {
        return false;
    }
    --count_;
    return true;
}

std::int64_t CountingSemaphore::Reset() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::int64_t n = count_;
    count_ = 0;
    return n;
}

void ResetEventQueue() {
    std::lock_guard<std::recursive_mutex> hold(QueueLock);
    EventQueue.clear();
    QueueSignal.Reset();
    midi::SettleCoreRequests();
}

}  // namespace surfmix
