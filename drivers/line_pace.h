// A MIDI output paced as the DIN line behind it: a USB MIDI interface takes bytes as fast as USB
// carries them, but its DIN socket sends 31,250 baud, 10 bits a byte (3,125 bytes a second, an
// MSC SET of 11 bytes in 3.52 ms), and what its buffer cannot hold is lost (on Linux the kernel
// drops it and still reports the send as done). The bridge never hands such a port more than the
// line has carried since, plus a small burst, and its sender waits for the line meanwhile, as a
// sender on a slow cable waits under Windows. Plain rules over times given by the caller; the
// drivers do the waiting (WaitForLine).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace surfmix::midi {

using LineClock = std::chrono::steady_clock;

// 10 bits at 31,250 baud.
inline constexpr std::chrono::nanoseconds kDinByteTime{320000};
// What the bridge may hand over beyond what the line has carried: three MSC SETs. Every real
// interface buffers more than that, and it leaves the rest of the 64 bytes such a buffer is
// commonly counted as (one USB packet) for the way to the socket, which is not even: a JACK
// cycle hands a period's messages over at once.
inline constexpr std::size_t kDinBurstBytes = 33;

class LinePace {
  public:
    explicit LinePace(std::chrono::nanoseconds byte_time = kDinByteTime,
                      std::size_t burst = kDinBurstBytes)
        : byte_time_(byte_time), burst_(burst) {}

    // How long, from `now`, until `n` more bytes may be handed over: until no more than the
    // burst would wait in the interface. A message longer than the burst waits for an idle line.
    LineClock::duration WaitBefore(std::size_t n, LineClock::time_point now) const;
    // `n` bytes handed over at `now`: the line carries them after what it still holds.
    void Handed(std::size_t n, LineClock::time_point now);
    // Bytes handed over that the line has not carried by `now`.
    std::size_t Backlog(LineClock::time_point now) const;

    std::chrono::nanoseconds ByteTime() const { return byte_time_; }
    std::size_t Burst() const { return burst_; }
    // Bytes a second, rounded down.
    std::uint64_t BytesPerSecond() const;

  private:
    std::chrono::nanoseconds byte_time_;
    std::size_t burst_;
    LineClock::time_point idle_at_{};  // when the line will have carried all it was handed
};

// Waits, with `lock` (the port's) released meanwhile, until `pace` lets `n` bytes go, or
// `give_up()` says not to wait any longer (the port is closing, the program stops); true when the
// wait ran its course. `wake` ends a wait at once when notified; the wait also looks at
// `give_up` every millisecond, for a stop that notifies nobody.
template <typename GiveUp>
bool WaitForLine(const LinePace& pace, std::size_t n, std::unique_lock<std::mutex>& lock,
                 std::condition_variable& wake, GiveUp&& give_up) {
    constexpr auto kLook = std::chrono::milliseconds(1);
    for (;;) {
        if (give_up()) return false;
        const auto now = LineClock::now();
        const auto wait = pace.WaitBefore(n, now);
        if (wait <= LineClock::duration::zero()) return true;
        wake.wait_until(lock, now + std::min<LineClock::duration>(wait, kLook));
    }
}

}  // namespace surfmix::midi
