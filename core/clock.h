// Millisecond tick count and short sleeps, with a clock that tests can replace.
#pragma once

#include <cstdint>

namespace surfmix {

// Milliseconds since an arbitrary start; wraps modulo 2^32 like the system tick count.
std::uint32_t TickCount();

// Replaces the clock (nullptr restores the system clock). Tests use it to move time by hand.
using TickSource = std::uint32_t (*)();
void SetTickSource(TickSource source);

// Sleeps the calling thread for about ms milliseconds.
void SleepMs(int ms);

// Milliseconds from `since` to `now`, taken modulo 2^32 so the tick count's wrap does not matter.
inline std::uint32_t TicksSince(std::uint32_t since, std::uint32_t now) {
    return now - since;
}

}  // namespace surfmix
