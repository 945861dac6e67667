// Keeps the four ports with their devices while the program runs: a port whose device went away
// is closed through the layer (the others go on), and opened again when a device of the same name
// is back. Runs on the main thread, from the main loop; it looks at the devices only when the
// layer says they may have changed, or at most once a second when the layer cannot tell.
#pragma once

#include <cstdint>
#include <mutex>

#include "midi/device.h"

namespace surfmix::midi {

// How often a layer that is not told of changes is looked at.
inline constexpr std::uint32_t kDeviceLookIntervalMs = 1000;

using SurfaceBackHook = void (*)();

// Starts watching the four ports just opened (OpenMidiPorts, once all are open); `input` is the
// callback a reopened input delivers to.
void WatchOpenPorts(MidiInCallback input);
// Stops watching (shutdown, start-up, tests).
void ResetDeviceWatch();

// One pass of the main loop. Outputs are closed and opened only under `send_lock` (the lock the
// only sender holds while it sends), taken without waiting: when it is busy, the outputs' turn
// comes at the next pass. `surface_back` runs once both of the surface's ports are open and
// connected again after a loss, whichever came back first, so its motor faders can be sent where
// the show is.
void WatchMidiDevices(std::recursive_mutex& send_lock, SurfaceBackHook surface_back);

}  // namespace surfmix::midi
