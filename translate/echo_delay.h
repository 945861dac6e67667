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
    // A report this long after a send is no answer to it: the slowest answer that counts (1 s)
    // and its jitter, with room to spare. A longer window would take a console's own move onto
    // a level the hand passed seconds ago for the answer to that send.
    static constexpr std::uint32_t kMatchWindowMs = 1500;
    // The delay is the slowest answer of the last 3 s of answers: it rises with the first late
    // answer and falls once the console has answered faster for that long.
    static constexpr std::uint32_t kSpanMs = 3000;
    static constexpr std::uint32_t kBucketMs = 250;

    // What a console report is to the bridge.
    enum class Report {
        kOwn,          // a level of the console's own (a cue, another operator)
        kAnswer,       // the answer to the latest level sent to that executor
        kOlderAnswer,  // the answer to a level sent before the latest one: behind the hand
    };

    // The bridge sent `value` to executor `control` (its store index) at `tick`.
    void Sent(int control, int value, std::uint32_t tick);
    // The console reported `value` for `control` at `tick` (when it arrived). It answers a send
    // when it matches one (the closest level within kRounding, the oldest of equals); that send
    // and every older one of that executor are then done with. The console answers in the
    // order it was sent to: a send older than one already answered never will be, so a level
    // near it is the console's own.
    Report Reported(int control, int value, std::uint32_t tick);
    // The learned delay in ms as of the last answer, empty while the console has answered
    // nothing.
    std::optional<std::uint32_t> DelayMs() const { return delay_; }
    // The same at `now`: answers count for kSpanMs, so a console that stops answering falls
    // back to nothing learned.
    std::optional<std::uint32_t> DelayMs(std::uint32_t now) const;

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
    // The newest send answered so far, of any executor.
    std::uint32_t answered_tick_ = 0;
    bool answered_ = false;
};

inline constexpr std::uint32_t kMinHoldOffMs = 200;
inline constexpr std::uint32_t kMaxEchoDelayMs = 1000;

// The hold-off after a fader move for a learned echo delay: the delay (a console later than
// 1 s counts as 1 s) plus a margin for its jitter, which grows with it; never below 200 ms.
std::uint32_t HoldOffForEchoDelay(std::optional<std::uint32_t> delay_ms);

// The process's learner, shared by the dispatcher (sends) and the console input (reports) under
// EchoLock, which is innermost: nothing else is taken while it is held.
void NoteLevelSent(int control, int value, std::uint32_t tick);
EchoDelay::Report NoteConsoleLevel(int control, int value, std::uint32_t tick);
// The hold-off for what has been learned in the last 3 s of answers (the floor without any).
std::uint32_t LearnedHoldOffMs();
// Forget everything learned (tests, benchmarks).
void ResetEchoDelay();

}  // namespace surfmix
