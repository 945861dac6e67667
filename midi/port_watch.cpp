/*
 * Compares each watched port's device name with the current lists and works out what to close and
 * what to reopen, leaving the driver calls to the caller. PlanPortSteps is the entry point and
 * uses FindDeviceByName for a port without its device. Nothing is remembered between calls, so the
 * caller supplies the port states each time.
 */
#include "midi/port_watch.h"

#include <algorithm>
#include <cctype>

namespace surfmix::midi {
namespace {

bool AllDigits(std::string_view s) {
    // Empty text is refused, so "24:" is no address. The unsigned char parameter matters because
    // isdigit is undefined for negative values.
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

const char* RoleName(PortRole role) {
    switch (role) {
        case PortRole::kSurfaceIn:
            return "surface in";
        case PortRole::kSurfaceOut:
            return "surface out";
        case PortRole::kConsoleIn:
            return "console in";
        case PortRole::kConsoleOut:
            return "console out";
    }
    return "";
}

bool IsInput(PortRole role) {
    return role == PortRole::kSurfaceIn || role == PortRole::kConsoleIn;
}

std::string_view WithoutSequencerAddress(std::string_view name) {
    const auto space = name.rfind(' ');
    // A space at position 0 would leave an empty name, so such text is returned whole.
    if (space == std::string_view::npos || space == 0) return name;
    const std::string_view address = name.substr(space + 1);
    const auto colon = address.find(':');
    if (colon == std::string_view::npos || !AllDigits(address.substr(0, colon)) ||
        !AllDigits(address.substr(colon + 1))) {
        return name;
    }
    // The view points into the caller's text, and callers recognise a removed address by the
    // shorter size.
    return name.substr(0, space);
}

int FindDeviceByName(const std::vector<std::string>& names, const std::string& name) {
    if (name.empty()) return -1;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return static_cast<int>(i);
    }
    const std::string_view base = WithoutSequencerAddress(name);
    if (base.size() == name.size()) return -1;  // no address: only the exact name will do
    int found = -1;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view other = WithoutSequencerAddress(names[i]);
        if (other.size() == names[i].size() || other != base) continue;
        if (found >= 0) return -1;  // two candidates: better none than the wrong one
        found = static_cast<int>(i);
    }
    return found;
}

std::array<PortStep, kPortRoles> PlanPortSteps(const std::array<WatchedPort, kPortRoles>& ports,
                                               const std::vector<std::string>& inputs,
                                               const std::vector<std::string>& outputs) {
    std::array<PortStep, kPortRoles> steps{};
    for (int i = 0; i < kPortRoles; ++i) {
        const WatchedPort& p = ports[i];
        if (p.device.empty() || (p.open && p.held)) continue;
        const auto& names = IsInput(kAllRoles[i]) ? inputs : outputs;
        bool open = p.open;
        // Only the exact name counts as still present. A port open on "X 24:0" when the list has
        // "X 28:0" at index 2 gets close and reopen 2 in one step, so the close must be carried
        // out first.
        if (open && (!p.alive || std::find(names.begin(), names.end(), p.device) == names.end())) {
            steps[i].close = true;
            open = false;
        }
        if (!open) steps[i].reopen = FindDeviceByName(names, p.device);
    }
    return steps;
}

}  // namespace surfmix::midi
