// The one MIDI input callback of both input ports: surface branch and console branch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "midi/device.h"

namespace surfmix {

// Registered for SurfaceIn and ConsoleMidiIn; tells them apart by the port handle.
void MidiInProc(midi::MidiHandle port, std::uint32_t message, std::uintptr_t instance,
                std::uintptr_t param1, std::uintptr_t param2);

// A SysEx from the console that came another way than its MIDI input (MSC over the network),
// received at tick `arrived`: it takes the road of a message on ConsoleMidiIn. True when it was
// an MSC SET for an executor of the surface's pages.
bool ConsoleMscIn(const std::uint8_t* sysex, std::size_t length, std::uint32_t arrived);

// Puts the callback's own state (NRPN state machine) back to its start (tests; start-up).
void ResetMidiInState();

// Where the NRPN sequence stands, 0..3 (checks from the surface input's own thread).
int CurrentNrpnState();

}  // namespace surfmix
