// Which of the four ports lost their device, and which can be opened again: plain rules over the
// device names the driver lists, with no driver call of their own (device_watch.cpp acts on them).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace surfmix::midi {

enum class PortRole { kSurfaceIn, kSurfaceOut, kConsoleIn, kConsoleOut };
inline constexpr int kPortRoles = 4;
inline constexpr std::array<PortRole, kPortRoles> kAllRoles = {
    PortRole::kSurfaceIn, PortRole::kSurfaceOut, PortRole::kConsoleIn, PortRole::kConsoleOut};

// "surface in", "console out", ...: the port's name in the trace and on JACK.
const char* RoleName(PortRole role);
bool IsInput(PortRole role);

struct WatchedPort {
    // The device name the port was opened on; "" = not watched (the mapper follows the system's
    // choice, not a device of its own).
    std::string device;
    bool open = false;  // false: lost, waiting for a device of that name
    bool alive = true;  // the layer's word on the open port; true when it cannot tell
    bool held = false;  // the layer brings the open port back itself: leave it alone
};

struct PortStep {
    bool close = false;  // the device is gone: close the port
    int reopen = -1;     // open the port again on this device index; -1: leave it
};

// The index of the device called `name`: the first exact match; else, for a name that ends in a
// sequencer address ("BCF2000:BCF2000 MIDI 1 24:0", which may come back under another client
// number), the one device whose name differs only there. -1 when none, or when several would do.
int FindDeviceByName(const std::vector<std::string>& names, const std::string& name);

// The name without a trailing " <client>:<port>" address; the name itself when it has none.
std::string_view WithoutSequencerAddress(std::string_view name);

// For each role (in kAllRoles order): an open port whose device is no longer listed under its
// exact name, or that the layer reports dead, is closed; a port without its device (lost, or just
// closed) is opened again once a device of that name is listed. A port the layer holds is left
// alone.
std::array<PortStep, kPortRoles> PlanPortSteps(const std::array<WatchedPort, kPortRoles>& ports,
                                               const std::vector<std::string>& inputs,
                                               const std::vector<std::string>& outputs);

}  // namespace surfmix::midi
