// How late the console answers: it reports every level it is sent with an MSC SET of its own,
// and while it is busy that report comes late. A motor fader shown such a late report would be
// pulled back along the hand's own path, so the hold-off after a fader move follows this delay.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace surfmix {

// Pure rules: the levels sent per executor, matched against the console's reports, give the
// console's echo delay (no clock, no lock: ticks are passed in).
class EchoDelay {
  public:
    // A console may keep a level more coarsely than the 14 bits it was sent (whole percents:
    // 16383 / 100 / 2 ≈ 82), so its report of a level counts as that level within this.
    static constexpr int kRounding = 82;
    // A report this long after a send is no answer to it.
    static constexpr std::uint32_t kMatchWindowMs = 3000;
    // The delay is the slowest answer of the last 3 s of answers: it rises with the first late
    // answer and falls once the console has answered faster for that long.
    static constexpr std::uint32_t kSpanMs = 3000;
    static constexpr std::uint32_t kBucketMs = 250;

    // The bridge sent `value` to executor `control` (0..127) at `tick`.
    void Sent(int control, int value, std::uint32_t tick);
    // The console reported `value` for `control` at `tick`; true when it answers a send (the
    // closest level within kRounding, the oldest of equals), which then and every older send of
    // that executor are done with.
    bool Reported(int control, int value, std::uint32_t tick);
    // The learned delay in ms, empty while the console has answered nothing.
    std::optional<std::uint32_t> DelayMs() const { return delay_; }

  private:
    struct Send {
        std::uint32_t tick = 0;
        std::int16_t control = -1;  // -1: free or done with
        std::int16_t value = 0;
    };
    struct Bucket {
        std::uint32_t start = 0;
        std::uint32_t slowest = 0;
        bool used = false;
    };
    void Learn(std::uint32_t sample, std::uint32_t tick);

    // Enough for ten faders moving at 100 Hz for a whole match window.
    std::array<Send, 3072> sends_{};
    std::size_t next_ = 0;
    std::array<Bucket, kSpanMs / kBucketMs> buckets_{};
    std::size_t bucket_ = 0;
    std::optional<std::uint32_t> delay_;
};

inline constexpr std::uint32_t kMinHoldOffMs = 200;
inline constexpr std::uint32_t kMaxEchoDelayMs = 1000;

// The hold-off after a fader move for a learned echo delay: the delay (a console later than
// 1 s counts as 1 s) plus a margin for its jitter, which grows with it; never below 200 ms.
std::uint32_t HoldOffForEchoDelay(std::optional<std::uint32_t> delay_ms);

// The process's learner, shared by the dispatcher (sends) and the console input (reports) under
// EchoLock, which is innermost: nothing else is taken while it is held.
void NoteLevelSent(int control, int value, std::uint32_t tick);
void NoteConsoleLevel(int control, int value, std::uint32_t tick);
// The hold-off for what has been learned so far (a read of an atomic).
std::uint32_t LearnedHoldOffMs();
// Forget everything learned (tests, benchmarks).
void ResetEchoDelay();

}  // namespace surfmix
