// Platforms without JACK: the simulator offers its devices over the test driver's link only.
#include "tools/sim/midi_sim.h"

namespace surfmix::sim {

std::unique_ptr<MidiPorts> OpenJackPorts(const std::string& client, const std::string&,
                                         const std::string&, ReceiveHandler, std::string* error) {
    if (error) *error = "no JACK on this platform for '" + client + "'; use the MIDI link";
    return nullptr;
}

}  // namespace surfmix::sim
