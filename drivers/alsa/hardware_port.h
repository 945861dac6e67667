// Which console outputs stand for a DIN line and are paced as one (line_pace.h). The ALSA
// sequencer knows each port's kind: a port of a sound card's own client that says it is hardware
// (a USB MIDI interface's, a card's MIDI socket) leads to a line; a virtual raw MIDI card's port
// says it is software, and another program's client is no line at all. A JACK port leads to a
// line when a bridge made it for such a sequencer port: a2jmidid
// ("a2j:<client> [<client number>] (playback): <port>") or PipeWire's bridge
// ("Midi-Bridge:<client or its card's long name>:(playback_<port number>) <port>"); the name
// says which sequencer port, and the sequencer says what kind it is. Plain rules over listings;
// ListSequencerPorts reads the listing.
#pragma once

#include <alsa/asoundlib.h>

#include <string>
#include <string_view>
#include <vector>

namespace surfmix::midi {

// One port of the sequencer, as far as its kind goes.
struct SequencerPortInfo {
    int client = -1;
    std::string client_name;
    bool kernel = false;    // a kernel client (a sound card's driver), not a program's
    int card = -1;          // the client's sound card, -1 for none
    std::string card_name;  // that card's long name ("BEHRINGER BCF2000 at usb-…")
    int port = -1;
    std::string port_name;
    unsigned type = 0;  // SND_SEQ_PORT_TYPE_* bits
};

// A sound card's own port that says it is hardware, and not software.
bool IsHardwareSequencerPort(const SequencerPortInfo& port);

// The sequencer port a bridge's JACK playback port stands for, as its name gives it.
struct BridgedPortName {
    bool bridged = false;     // a2jmidid's or PipeWire's bridge's name
    int client = -1;          // a2jmidid gives the client's number
    std::string client_name;  // the client's name, or under PipeWire perhaps its card's long name
    int port = -1;            // PipeWire gives the port's number
    std::string port_name;
};
BridgedPortName ParseBridgedPortName(std::string_view jack_name);

// Which listed port the bridge's name stands for, or -1.
int FindBridgedPort(const BridgedPortName& name, const std::vector<SequencerPortInfo>& ports);

// Whether a console output is paced, and why, in words for the trace.
struct PaceJudgement {
    bool paced = false;
    std::string why;
};
PaceJudgement JudgeSequencerPort(const SequencerPortInfo& port);
// A JACK port by its name; `ports` is the sequencer's listing (empty where there is none).
PaceJudgement JudgeJackPort(std::string_view jack_name,
                            const std::vector<SequencerPortInfo>& ports);
// The line said once when an output opens: "MIDI: pacing console out as a DIN line (…): …".
std::string PaceTraceLine(const std::string& role, const std::string& device,
                          const PaceJudgement& judgement);

// The sequencer's ports, every client's; empty without a sequencer.
std::vector<SequencerPortInfo> ListSequencerPorts(snd_seq_t* seq);
// One port's entry, or one with client -1 when it is not there.
SequencerPortInfo SequencerPort(snd_seq_t* seq, int client, int port);
// The listing through a sequencer client of its own, for a layer that has none (JACK).
std::vector<SequencerPortInfo> ListSequencerPortsOnce();

}  // namespace surfmix::midi
