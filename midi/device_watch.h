// Keeps the four ports with their devices while the program runs: a port whose device went away
// is closed through the layer (the others go on), and opened again when a device of the same name
// is back. Runs on the main thread, from the main loop; it looks at the devices only when the
// layer says they may have changed, or at most once a second when the layer cannot tell.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "midi/device.h"
#include "midi/port_watch.h"

namespace surfmix::midi {

// How often a layer that is not told of changes is looked at.
inline constexpr std::uint32_t kDeviceLookIntervalMs = 1000;

using SurfaceBackHook = void (*)();

// Starts watching the four ports just opened (OpenMidiPorts, once all are open); `input` is the
// callback a reopened input delivers to.
void WatchOpenPorts(MidiInCallback input);
// A start with nobody to ask: no dialog and no message. Each port is opened on the device the
// finders' rules choose (the surface by its name, the console's by the stored names) as soon as
// such a device is listed, now or at a later pass; from then on it is watched like any other.
// `send_lock` as for WatchMidiDevices. Returns the ports whose device is not there yet.
std::vector<PortRole> OpenMidiPortsWhenListed(MidiInCallback input,
                                              std::recursive_mutex& send_lock);
// What a port waits for, for the operator: "a device named BCF2000..." or the stored name.
std::string AwaitedDevice(PortRole role);
// Stops watching (shutdown, start-up, tests).
void ResetDeviceWatch();

// One pass of the main loop. Outputs are closed and opened only under `send_lock` (the lock the
// only sender holds while it sends), taken without waiting: when it is busy, the outputs' turn
// comes at the next pass. `surface_back` runs once both of the surface's ports are open and
// connected again after a loss, whichever came back first, or after the layer brought its ports
// back itself (DeviceNews::kReturned), so its motor faders can be sent where the show is.
void WatchMidiDevices(std::recursive_mutex& send_lock, SurfaceBackHook surface_back);

}  // namespace surfmix::midi
