#include "translate/echo_delay.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/clock.h"

namespace surfmix {

void EchoDelay::Sent(int control, int value, std::uint32_t tick) {
    sends_[next_] =
        Send{tick, static_cast<std::int16_t>(control), static_cast<std::int16_t>(value)};
    next_ = (next_ + 1) % sends_.size();
}

EchoDelay::Report EchoDelay::Reported(int control, int value, std::uint32_t tick) {
    Send* best = nullptr;
    int best_distance = 0;
    std::uint32_t best_age = 0;
    // Sends before the newest one answered: the console went past them without a word.
    const std::uint32_t answered_age = answered_ ? TicksSince(answered_tick_, tick) : 0;
    for (Send& s : sends_) {
        if (s.control != control) continue;
        const std::uint32_t age = TicksSince(s.tick, tick);
        if (age > kMatchWindowMs || (answered_ && age > answered_age)) {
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
    if (best == nullptr) return Report::kOwn;
    answered_tick_ = best->tick;
    answered_ = true;
    // The console answers in order: sends before the one answered will not be answered later.
    // One after it means the hand has moved on since.
    bool newer = false;
    for (Send& s : sends_) {
        if (s.control != control) continue;
        if (TicksSince(s.tick, tick) >= best_age) {
            s.control = -1;
        } else {
            newer = true;
        }
    }
    Learn(best_age, tick);
    return newer ? Report::kOlderAnswer : Report::kAnswer;
}

void EchoDelay::Learn(std::uint32_t sample, std::uint32_t tick) {
    Bucket& current = buckets_[bucket_];
    if (!current.used || TicksSince(current.start, tick) >= kBucketMs) {
        bucket_ = current.used ? (bucket_ + 1) % buckets_.size() : bucket_;
        buckets_[bucket_] = Bucket{tick, sample, true};
    } else {
        current.slowest = std::max(current.slowest, sample);
    }
    delay_ = DelayMs(tick);
}

std::optional<std::uint32_t> EchoDelay::DelayMs(std::uint32_t now) const {
    std::optional<std::uint32_t> slowest;
    for (const Bucket& b : buckets_) {
        if (b.used && TicksSince(b.start, now) < kSpanMs) {
            slowest = std::max(slowest.value_or(0), b.slowest);
        }
    }
    return slowest;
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

}  // namespace

void NoteLevelSent(int control, int value, std::uint32_t tick) {
    std::lock_guard<std::mutex> hold(EchoLock);
    g_echo.Sent(control, value, tick);
}

EchoDelay::Report NoteConsoleLevel(int control, int value, std::uint32_t tick) {
    std::lock_guard<std::mutex> hold(EchoLock);
    return g_echo.Reported(control, value, tick);
}

std::uint32_t LearnedHoldOffMs() {
    const std::uint32_t now = TickCount();
    std::lock_guard<std::mutex> hold(EchoLock);
    return HoldOffForEchoDelay(g_echo.DelayMs(now));
}

void ResetEchoDelay() {
    std::lock_guard<std::mutex> hold(EchoLock);
    g_echo = EchoDelay{};
}

}  // namespace surfmix
