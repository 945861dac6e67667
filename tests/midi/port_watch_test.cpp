/*
 * Feeds tables of plain values to two functions and compares what they return, so no MIDI driver
 * takes part. The first table settles which position in a list of device names a stored name
 * stands for. The second combines the state of each port with the current input and output lists
 * and expects a close flag and a reopen index per port. The tables meet in that index: it is a
 * position in the list of the port's own direction, and -1 means there is nothing to open.
 */
#include "midi/port_watch.h"

#include <gtest/gtest.h>

namespace surfmix::midi {
namespace {

TEST(PortWatchTest, FindsADeviceByItsNameOrItsNameWithAnotherSequencerAddress) {
    struct Case {
        std::vector<std::string> names;
        std::string wanted;
        // Position in names, or -1 when no device or no single device fits. An exact name wins
        // over one that differs only in its address: with 24:0 and 28:0 both listed, wanting 28:0
        // gives 1, not a tie.
        int index;
    } cases[] = {
        {{"Keyboard", "BCF2000"}, "BCF2000", 1},
        {{"BCF2000", "BCF2000"}, "BCF2000", 0},  // the first of two exact names
        {{"BCF2000 Port 1"}, "BCF2000", -1},     // a prefix is not the name
        {{"bcf2000"}, "BCF2000", -1},
        {{}, "BCF2000", -1},
        {{"BCF2000"}, "", -1},
        // ALSA numbers a device plugged in again anew.
        {{"Keyboard 20:0", "BCF2000:BCF2000 MIDI 1 28:0"}, "BCF2000:BCF2000 MIDI 1 24:0", 1},
        {{"BCF2000:BCF2000 MIDI 1 24:0", "BCF2000:BCF2000 MIDI 1 28:0"},
         "BCF2000:BCF2000 MIDI 1 28:0",
         1},
        // Two candidates: neither is taken.
        {{"BCF2000:BCF2000 MIDI 1 28:0", "BCF2000:BCF2000 MIDI 1 32:0"},
         "BCF2000:BCF2000 MIDI 1 24:0",
         -1},
        // Without an address only the exact name will do, either way round.
        {{"In From MIDI Yoke:  2 24:0"}, "In From MIDI Yoke:  2", -1},
        {{"In From MIDI Yoke:  2"}, "In From MIDI Yoke:  2 24:0", -1},
        // Not addresses: a port number alone, a word, a colon without digits.
        {{"Synth 1"}, "Synth 2", -1},
        {{"Synth a:0"}, "Synth b:0", -1},
        {{"Yoke: 2"}, "Yoke: 3", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FindDeviceByName(c.names, c.wanted), c.index) << c.wanted;
    }
}

// Ports 0 and 2 are looked up in ins, ports 1 and 3 in outs. BCF2000 stands at 2 in ins but at 0
// in outs, so using the wrong list would give a wrong reopen index.
TEST(PortWatchTest, PlansWhatToCloseAndWhatToOpenAgain) {
    const std::vector<std::string> ins = {"Keyboard", "In From MIDI Yoke:  2", "BCF2000"};
    const std::vector<std::string> outs = {"BCF2000", "Out To MIDI Yoke:  1"};
    // The two flags say whether the port is open here and whether the layer still reports it
    // alive. A lost port keeps its device name, which is what lets it be found again later.
    auto open = [](const char* device) { return WatchedPort{device, true, true}; };
    auto lost = [](const char* device) { return WatchedPort{device, false, true}; };
    struct Case {
        const char* what;
        std::array<WatchedPort, kPortRoles> ports;
        // Empty braces give each port a default PortStep, which stands for no step at all. A step
        // may carry both parts, as PortStep{true, 2} does: close first, then open input 2.
        std::array<PortStep, kPortRoles> steps;
    } cases[] = {
        {"all present",
         {open("BCF2000"), open("BCF2000"), open("In From MIDI Yoke:  2"),
          open("Out To MIDI Yoke:  1")},
         {}},
        {"console's cable gone, both directions",
         {open("BCF2000"), open("BCF2000"), open("In From MIDI Yoke:  3"),
          open("Out To MIDI Yoke:  2")},
         {PortStep{}, PortStep{}, PortStep{true, -1}, PortStep{true, -1}}},
        {"each direction looks only at its own list",
         {open("BCF2000"), open("Synth"), lost("Keyboard"), lost("Synth")},
         {PortStep{}, PortStep{true, -1}, PortStep{false, 0}, PortStep{}}},
        {"lost ports come back at their new indices",
         {lost("BCF2000"), lost("BCF2000"), lost("In From MIDI Yoke:  2"),
          lost("Out To MIDI Yoke:  1")},
         {PortStep{false, 2}, PortStep{false, 0}, PortStep{false, 1}, PortStep{false, 1}}},
        {"listed, but the layer says the port is dead: closed and opened again at once",
         {WatchedPort{"BCF2000", true, false}, open("BCF2000"), open("In From MIDI Yoke:  2"),
          WatchedPort{"Out To MIDI Yoke:  1", true, false}},
         {PortStep{true, 2}, PortStep{}, PortStep{}, PortStep{true, 1}}},
        {"not watched: the mapper, a port never opened",
         {WatchedPort{"", true, false}, WatchedPort{"", false, true}, open("In From MIDI Yoke:  2"),
          open("Out To MIDI Yoke:  1")},
         {}},
        {"held by the layer (its server away): left alone, listed or not",
         {WatchedPort{"BCF2000", true, true, true}, WatchedPort{"Gone", true, false, true},
          open("In From MIDI Yoke:  2"), open("Out To MIDI Yoke:  1")},
         {}},
        {"a lost port stays lost while its device is away",
         {lost("BCF2000 Port 2"), open("BCF2000"), open("In From MIDI Yoke:  2"),
          open("Out To MIDI Yoke:  1")},
         {}},
    };
    for (const auto& c : cases) {
        const auto steps = PlanPortSteps(c.ports, ins, outs);
        for (int i = 0; i < kPortRoles; ++i) {
            EXPECT_EQ(steps[i].close, c.steps[i].close) << c.what << ", " << RoleName(kAllRoles[i]);
            EXPECT_EQ(steps[i].reopen, c.steps[i].reopen)
                << c.what << ", " << RoleName(kAllRoles[i]);
        }
    }
}

}  // namespace
}  // namespace surfmix::midi
