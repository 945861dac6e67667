// Process-wide shared state. Created zeroed before any second thread runs and kept until exit.
// Values shared between threads are atomics of their own width, accessed with relaxed ordering
// unless a lock (QueueLock, ConsoleLock) orders them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace surfmix {

inline constexpr int kFadersPerPage = 30;
inline constexpr int kLastPage = 999;
// Covers every executor index (page - 1) * 30 + fader for pages 1..999 and faders 0..29, so the
// pages 966..999 have stored levels like any other page. Indexes from larger fader numbers are
// still checked against this size before every access.
inline constexpr int kFaderStoreSize = kLastPage * kFadersPerPage;  // 29,970
// Fixed flags stay as large as the store; only 0..29 are ever written.
inline constexpr int kFixFlagCount = kFaderStoreSize;
inline constexpr int kPageVisitedSize = 1000;
inline constexpr int kEncoderCount = 257;
inline constexpr int kFixedSettingCount = 30;  // FIX_0 .. FIX_29
inline constexpr int kFixableExecutors = 15;   // checkboxes 1..15 on page 1

extern std::atomic<std::int32_t> CurrentPage;
extern std::array<std::atomic<std::int32_t>, kFixFlagCount> FixFlags;
extern std::array<std::atomic<std::int16_t>, kFaderStoreSize> FaderStore;
extern std::array<std::atomic<std::int32_t>, kPageVisitedSize> PageVisited;
extern std::atomic<std::int32_t> FaderLow;
extern std::atomic<std::int32_t> FaderHigh;
extern std::atomic<std::int32_t> FaderSpan;
extern std::array<std::atomic<std::int16_t>, kEncoderCount> EncoderLast;
extern std::atomic<std::int32_t> EncoderDirection;  // 0 none, 1 up, 2 down
extern std::atomic<std::uint32_t> StopRequested;

// Settings values; main thread only (loaded before any other thread starts).
extern std::string ConsoleAddress;
extern std::string ConsoleUser;
extern std::string ConsolePassword;
extern std::string ConsoleInName;
extern std::string ConsoleOutName;

void ClearPageVisited();
void ClearFaderStore();

// True when index lies inside FaderStore.
inline bool FaderIndexValid(long index) {
    return index >= 0 && index < kFaderStoreSize;
}

// Relaxed whole-value access, the way every lock-free reader and writer of the state works.
template <typename T>
inline T Load(const std::atomic<T>& v) {
    return v.load(std::memory_order_relaxed);
}
template <typename T, typename U>
inline void Store(std::atomic<T>& v, U value) {
    v.store(static_cast<T>(value), std::memory_order_relaxed);
}

// Puts all of the state above back to its start values (start-up step 1; tests between cases).
void ResetSharedState();

}  // namespace surfmix
