#include "midi/device.h"

#include <atomic>
#include <cstdlib>

namespace surfmix::midi {
namespace {
std::atomic<MidiDriver*> g_driver{nullptr};
}

MidiDriver& Driver() {
    MidiDriver* d = g_driver.load(std::memory_order_acquire);
    if (d == nullptr) std::abort();  // a driver is installed before any port is touched
    return *d;
}

void SetDriver(MidiDriver* driver) {
    g_driver.store(driver, std::memory_order_release);
}

}  // namespace surfmix::midi
