/*
 * Holds the process-wide state with its start values and can put it all back to them. The reset
 * works value by value without a lock, and clears plain strings too, so no other thread may be
 * using the state meanwhile.
 */
#include "core/state.h"

namespace surfmix {

std::atomic<std::int32_t> CurrentPage{1};
std::array<std::atomic<std::int32_t>, kFixFlagCount> FixFlags{};
std::array<std::atomic<std::int16_t>, kFaderStoreSize> FaderStore{};
std::array<std::atomic<std::int32_t>, kPageVisitedSize> PageVisited{};
std::atomic<std::int32_t> FaderLow{1000};
std::atomic<std::int32_t> FaderHigh{16383 - 1000};
// The distance between the limits, 15383 - 1000 = 14383. It is stored, not derived, so code that
// changes FaderLow or FaderHigh must update it as well.
std::atomic<std::int32_t> FaderSpan{16383 - 2 * 1000};
std::array<std::atomic<std::int16_t>, kEncoderCount> EncoderLast{};
std::atomic<std::int32_t> EncoderDirection{0};
std::atomic<std::uint32_t> StopRequested{0};

std::string ConsoleAddress;
std::string ConsoleUser;
std::string ConsolePassword;
std::string ConsoleInName;
std::string ConsoleOutName;

void ClearPageVisited() {
    for (auto& v : PageVisited)
        Store(v, 0);
}

void ClearFaderStore() {
    for (auto& v : FaderStore)
        Store(v, 0);
}

void ResetSharedState() {
    Store(CurrentPage, 1);
    for (auto& v : FixFlags)
        Store(v, 0);
    ClearFaderStore();
    ClearPageVisited();
    Store(FaderLow, 1000);
    Store(FaderHigh, 16383 - 1000);
    Store(FaderSpan, 16383 - 2 * 1000);
    for (auto& v : EncoderLast)
        Store(v, 0);
    Store(EncoderDirection, 0);
    Store(StopRequested, 0u);
    ConsoleAddress.clear();
    ConsoleUser.clear();
    ConsolePassword.clear();
    ConsoleInName.clear();
    ConsoleOutName.clear();
}

}  // namespace surfmix
