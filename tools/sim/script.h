// The simulator's little show language: one command per line, '#' starts a comment.
//   fader <f> <raw14>            surface fader f (0-based) moves to a 14-bit position
//   button <note> [velocity]     surface button (note on; velocity 0 = release)
//   encoder <controller> <value> surface encoder on channel 16
//   exec <control> <level>       an executor moves on the console (MSC SET to the bridge)
//   page + | page - | page <n>   the executor page changes on the console
//   unplug <name> | plug <name>  a device of the MIDI link goes away or comes back; over JACK,
//                                the surface's client (by its name) leaves or comes back
//   wait <ms>
//   expect msc <control> <level> [ms]   the console has received that level for the control
//   expect motor <f> <level> [ms]       surface motor fader f was sent that level (NRPN)
//   expect coarse <f> <value> [ms]      surface fader f was sent that coarse value
//   expect command <text> [ms]          the console has received a command line containing text
//   expect fixed <n> on|off [ms]        executor 1.n is fixed or not on the console
//   print <text>
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "tools/sim/console_model.h"
#include "tools/sim/midi_link_host.h"
#include "tools/sim/midi_sim.h"

namespace surfmix::sim {

struct ScriptTargets {
    SurfaceSim* surface = nullptr;
    ConsoleModel* console = nullptr;
    std::function<void(const std::string&)> out;
    MidiLinkHost* link = nullptr;  // set when the MIDI ports are on the test driver's link
    std::string surface_client;    // the surface's JACK client name, for unplug and plug
};

struct ScriptResult {
    int commands = 0;
    int failed_expectations = 0;
    std::string first_failure;
};

// Runs one command line; returns false with *error for a line it cannot read or an
// expectation that did not come true in time.
bool RunScriptLine(const std::string& line, ScriptTargets& targets, std::string* error);
ScriptResult RunScript(std::istream& in, ScriptTargets& targets, bool stop_on_failure);

}  // namespace surfmix::sim
