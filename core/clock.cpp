#include "core/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

#ifdef _WIN32
#include <windows.h>
// after windows.h, which it needs
#include <mmsystem.h>
#endif

namespace surfmix {
namespace {

std::atomic<TickSource> g_source{nullptr};

std::uint32_t SystemTicks() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    return static_cast<std::uint32_t>(ms);
}

}  // namespace

std::uint32_t TickCount() {
    TickSource source = g_source.load(std::memory_order_acquire);
    return source ? source() : SystemTicks();
}

void SetTickSource(TickSource source) {
    g_source.store(source, std::memory_order_release);
}

void SleepMs(int ms) {
    if (ms <= 0) return;
#ifdef _WIN32
    // Short pauses would stretch to the default 15.6 ms tick without a 1 ms timer resolution.
    timeBeginPeriod(1);
    ::Sleep(static_cast<DWORD>(ms));
    timeEndPeriod(1);
#else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
#endif
}

}  // namespace surfmix
