// Platforms without JACK or raw MIDI: the simulator offers its devices over the test driver's
// link only.
#include "tools/sim/midi_sim.h"

namespace surfmix::sim {

unsigned TransportLostCycles() {
    return 0;
}

std::unique_ptr<MidiPorts> OpenJackPorts(const std::string& client, const std::string&,
                                         const std::string&, ReceiveHandler, std::string* error) {
    if (error) *error = "no JACK on this platform for '" + client + "'; use the MIDI link";
    return nullptr;
}

std::unique_ptr<MidiPorts> OpenRawMidiPorts(const std::string& device, ReceiveHandler,
                                            std::string* error) {
    if (error) *error = "no raw MIDI devices on this platform for '" + device + "'";
    return nullptr;
}

}  // namespace surfmix::sim
