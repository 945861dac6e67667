#include "translate/echo_delay.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/clock.h"

namespace surfmix {

void EchoDelay::Sent(int control, int value, std::uint32_t tick) {
    sends_[next_] =
        Send{tick, static_cast<std::int16_t>(control), static_cast<std::int16_t>(value)};
    next_ = (next_ + 1) % sends_.size();
}

bool EchoDelay::Reported(int control, int value, std::uint32_t tick) {
    Send* best = nullptr;
    int best_distance = 0;
    std::uint32_t best_age = 0;
    for (Send& s : sends_) {
        if (s.control != control) continue;
        const std::uint32_t age = TicksSince(s.tick, tick);
        if (age > kMatchWindowMs) {
            s.control = -1;  // too old to be answered now, and never again
            continue;
        }
        const int distance = std::abs(s.value - value);
        if (distance > kRounding) continue;
        if (best == nullptr || distance < best_distance ||
            (distance == best_distance && age > best_age)) {
            best = &s;
            best_distance = distance;
            best_age = age;
        }
    }
    if (best == nullptr) return false;
    // The console answers in order: sends before the one answered will not be answered later.
    for (Send& s : sends_) {
        if (s.control == control && TicksSince(s.tick, tick) >= best_age) s.control = -1;
    }
    Learn(best_age, tick);
    return true;
}

void EchoDelay::Learn(std::uint32_t sample, std::uint32_t tick) {
    Bucket& current = buckets_[bucket_];
    if (!current.used || TicksSince(current.start, tick) >= kBucketMs) {
        bucket_ = current.used ? (bucket_ + 1) % buckets_.size() : bucket_;
        buckets_[bucket_] = Bucket{tick, sample, true};
    } else {
        current.slowest = std::max(current.slowest, sample);
    }
    std::uint32_t slowest = 0;
    for (const Bucket& b : buckets_) {
        if (b.used && TicksSince(b.start, tick) < kSpanMs) slowest = std::max(slowest, b.slowest);
    }
    delay_ = slowest;
}

std::uint32_t HoldOffForEchoDelay(std::optional<std::uint32_t> delay_ms) {
    if (!delay_ms) return kMinHoldOffMs;
    const std::uint32_t delay = std::min(*delay_ms, kMaxEchoDelayMs);
    // Scheduling on a loaded console scatters its answers: a fixed 50 ms and an eighth more.
    const std::uint32_t margin = 50 + delay / 8;
    return std::max(kMinHoldOffMs, delay + margin);
}

namespace {

std::mutex EchoLock;
EchoDelay g_echo;  // guarded by EchoLock
std::atomic<std::uint32_t> g_hold_off_ms{kMinHoldOffMs};

}  // namespace

void NoteLevelSent(int control, int value, std::uint32_t tick) {
    std::lock_guard<std::mutex> hold(EchoLock);
    g_echo.Sent(control, value, tick);
}

void NoteConsoleLevel(int control, int value, std::uint32_t tick) {
    std::lock_guard<std::mutex> hold(EchoLock);
    if (g_echo.Reported(control, value, tick)) {
        g_hold_off_ms.store(HoldOffForEchoDelay(g_echo.DelayMs()));
    }
}

std::uint32_t LearnedHoldOffMs() {
    return g_hold_off_ms.load();
}

void ResetEchoDelay() {
    std::lock_guard<std::mutex> hold(EchoLock);
    g_echo = EchoDelay{};
    g_hold_off_ms.store(kMinHoldOffMs);
}

}  // namespace surfmix
