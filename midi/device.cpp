#include "midi/device.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/clock.h"

namespace surfmix::midi {
namespace {
std::atomic<MidiDriver*> g_driver{nullptr};
}

MidiDriver& Driver() {
    MidiDriver* d = g_driver.load(std::memory_order_acquire);
    if (d == nullptr) std::abort();  // a driver is installed before any port is touched
    return *d;
}

bool MidiDriver::OutWaitDone(MidiHandle /*port*/, MidiHeader* header,
                             std::chrono::microseconds timeout) {
    // Wall time, not TickCount: a test clock that stands still must not make this endless.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    // Virtual ports finish within microseconds: yield first, sleep only for slow devices. On a
    // busy machine each yield can cost a time slice, so the spin keeps to the deadline too.
    for (int spin = 0; spin < 200 && Clock::now() < deadline; ++spin) {
        if (HeaderFlags(header) & kHeaderDone) return true;
        std::this_thread::yield();
    }
    while (Clock::now() < deadline) {
        if (HeaderFlags(header) & kHeaderDone) return true;
        SleepMs(1);
    }
    return (HeaderFlags(header) & kHeaderDone) != 0;
}

void SetDriver(MidiDriver* driver) {
    g_driver.store(driver, std::memory_order_release);
}

}  // namespace surfmix::midi
