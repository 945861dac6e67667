#include "drivers/line_pace.h"

#include <algorithm>

namespace surfmix::midi {

LineClock::duration LinePace::WaitBefore(std::size_t n, LineClock::time_point now) const {
    const auto held = idle_at_ - now;
    if (held <= LineClock::duration::zero()) return LineClock::duration::zero();
    // What may still wait in the interface once these bytes are in it.
    const std::size_t room = n >= burst_ ? 0 : burst_ - n;
    const auto wait = held - byte_time_ * static_cast<std::int64_t>(room);
    return std::max(wait, LineClock::duration::zero());
}

void LinePace::Handed(std::size_t n, LineClock::time_point now) {
    idle_at_ = std::max(idle_at_, now) + byte_time_ * static_cast<std::int64_t>(n);
}

std::size_t LinePace::Backlog(LineClock::time_point now) const {
    const auto held = idle_at_ - now;
    if (held <= LineClock::duration::zero()) return 0;
    // Bytes begun but not finished count as held.
    return static_cast<std::size_t>((held + byte_time_ - std::chrono::nanoseconds(1)) / byte_time_);
}

std::uint64_t LinePace::BytesPerSecond() const {
    return static_cast<std::uint64_t>(std::chrono::nanoseconds(std::chrono::seconds(1)) /
                                      byte_time_);
}

}  // namespace surfmix::midi
