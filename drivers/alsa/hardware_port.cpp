/*
 * Works out whether an output ends at a sound card's hardware port, and so should be paced as a
 * serial line, and words the reason for the trace. An ALSA address is read into a plain port
 * record and judged directly. A JACK name is first parsed as one of two bridges' spellings, then
 * looked up in a list of such records, and the record found is judged by the same rule. Only the
 * functions at the end talk to the sequencer; the parsing, matching and judging work on the values
 * passed in.
 */
#include "drivers/alsa/hardware_port.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "drivers/alsa/sequencer.h"
#include "drivers/line_pace.h"

namespace surfmix::midi {
namespace {

// Gives -1 for anything but one to six decimal digits, so a sign or a space is refused too. The
// length limit keeps atoi within the range of int.
int Number(std::string_view digits) {
    if (digits.empty() || digits.size() > 6 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return -1;
    }
    return std::atoi(std::string(digits).c_str());
}

// PipeWire's bridge writes a name's punctuation as '-' ("usb-dummy_hcd.1-1, high speed" becomes
// "usb-dummy_hcd-1-1- high speed"): names compare with every such character alike.
bool SameLoosely(std::string_view a, std::string_view b) {
    // Punctuation is replaced one character for one, so names of different length cannot be the
    // same.
    if (a.size() != b.size()) return false;
    const auto loose = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // The cast matters: isalnum is undefined for a negative char. Bytes from 0x80 up are kept,
        // so UTF-8 letters must match exactly, while '.' and ',' both compare as '-'.
        return std::isalnum(u) || c == ' ' || c == '_' || u >= 0x80 ? c : '-';
    };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (loose(a[i]) != loose(b[i])) return false;
    return true;
}

std::string Address(const SequencerPortInfo& p) {
    return SequencerPortName(p.client_name, p.port_name, p.client, p.port);
}

}  // namespace

// A card number alone is not enough: the port must also carry the hardware type bit and not the
// software one.
bool IsHardwareSequencerPort(const SequencerPortInfo& port) {
    return port.kernel && port.card >= 0 && (port.type & SND_SEQ_PORT_TYPE_HARDWARE) != 0 &&
           (port.type & SND_SEQ_PORT_TYPE_SOFTWARE) == 0;
}

BridgedPortName ParseBridgedPortName(std::string_view name) {
    BridgedPortName b;
    constexpr std::string_view a2j = "a2j:";
    constexpr std::string_view bridge = "Midi-Bridge:";
    if (name.substr(0, a2j.size()) == a2j) {
        // <client> [<client number>] (playback): <port>, or (capture)
        const std::string_view rest = name.substr(a2j.size());
        // Searched from the end, since the client's own name may hold a bracket. "Synth [20]
        // (playback): Port 1" has open = 5 and close = 9, so the two characters from 7 give client
        // 20, and the text after "): " is the port "Port 1".
        const std::size_t open = rest.rfind(" [");
        const std::size_t close = open == std::string_view::npos ? open : rest.find("] (", open);
        // A missing " [" makes close npos as well, so this one test covers both marks.
        if (close == std::string_view::npos) return b;
        const std::size_t colon = rest.find("): ", close);
        if (colon == std::string_view::npos) return b;
        b.bridged = true;
        b.client_name = std::string(rest.substr(0, open));
        b.client = Number(rest.substr(open + 2, close - open - 2));
        b.port_name = std::string(rest.substr(colon + 3));
        return b;
    }
    if (name.substr(0, bridge.size()) == bridge) {
        // <client or card>:(playback_<port number>) <port>, or (capture_<n>)
        const std::string_view rest = name.substr(bridge.size());
        // "Synth:(playback_0) Port 1" gives client name "Synth", port 0 and port name "Port 1".
        // The client number is not set here, and FindBridgedPort tells the two spellings apart by
        // it.
        for (std::string_view mark : {":(playback_", ":(capture_"}) {
            const std::size_t at = rest.rfind(mark);
            if (at == std::string_view::npos) continue;
            const std::size_t digits = at + mark.size();
            const std::size_t end = rest.find(')', digits);
            if (end == std::string_view::npos) return b;
            b.bridged = true;
            b.client_name = std::string(rest.substr(0, at));
            b.port = Number(rest.substr(digits, end - digits));
            // A name may end at the ')'. Without this check substr would be given a start past the
            // end and throw; the port name stays empty and the match rests on the number.
            if (end + 2 <= rest.size()) b.port_name = std::string(rest.substr(end + 2));
            return b;
        }
    }
    return b;
}

// Returns an index into ports, the first match in list order, or -1.
int FindBridgedPort(const BridgedPortName& name, const std::vector<SequencerPortInfo>& ports) {
    if (!name.bridged) return -1;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const SequencerPortInfo& p = ports[i];
        if (name.client >= 0) {
            // a2jmidid: the client by its number, the port by its name.
            if (p.client != name.client || p.port_name != name.port_name) continue;
        } else {
            // PipeWire: the client by its name or its card's, the port by its number (and its
            // name, where the bridge gave one).
            if (!SameLoosely(p.client_name, name.client_name) &&
                !SameLoosely(p.card_name, name.client_name)) {
                continue;
            }
            if (p.port != name.port) continue;
            if (!name.port_name.empty() && !SameLoosely(p.port_name, name.port_name)) continue;
        }
        return static_cast<int>(i);
    }
    return -1;
}

// The refusals are tested in order and only the first that applies is reported: a kernel port with
// the software bit and no card reads "a software port". The last return is left for a card's port
// that lacks the hardware bit.
PaceJudgement JudgeSequencerPort(const SequencerPortInfo& port) {
    if (IsHardwareSequencerPort(port)) {
        std::string why = "a hardware port of sound card " + std::to_string(port.card);
        if (!port.card_name.empty()) why += ", " + port.card_name;
        return {true, why};
    }
    if (!port.kernel) return {false, "another program's port"};
    if (port.type & SND_SEQ_PORT_TYPE_SOFTWARE) return {false, "a software port"};
    if (port.card < 0) return {false, "no sound card's port"};
    return {false, "not a hardware port"};
}

PaceJudgement JudgeJackPort(std::string_view jack_name,
                            const std::vector<SequencerPortInfo>& ports) {
    const BridgedPortName name = ParseBridgedPortName(jack_name);
    if (!name.bridged) return {false, "a JACK client's port"};
    const std::string bridge = name.client >= 0 ? "a2jmidid" : "PipeWire's bridge";
    const int at = FindBridgedPort(name, ports);
    if (at < 0) return {false, bridge + "'s port for no sequencer port listed"};
    const SequencerPortInfo& p = ports[static_cast<std::size_t>(at)];
    // The verdict is the sequencer port's own; only the reason is extended, to show which port the
    // JACK name led to.
    PaceJudgement j = JudgeSequencerPort(p);
    j.why = bridge + "'s port for " + Address(p) + ", " + j.why;
    return j;
}

std::string PaceTraceLine(const std::string& role, const std::string& device,
                          const PaceJudgement& judgement) {
    if (!judgement.paced)
        return "MIDI: not pacing " + role + ": " + device + " (" + judgement.why + ")";
    // Made only to read its figures, so the trace follows LinePace if its rate or burst changes.
    const LinePace line;
    return "MIDI: pacing " + role + " as a DIN line (31250 baud, " +
           std::to_string(line.BytesPerSecond()) + " bytes/s, " + std::to_string(line.Burst()) +
           " bytes ahead at most): " + device + " (" + judgement.why + ")";
}

SequencerPortInfo SequencerPort(snd_seq_t* seq, int client, int port) {
    SequencerPortInfo p;
    if (seq == nullptr) return p;
    snd_seq_client_info_t* c = nullptr;
    snd_seq_port_info_t* info = nullptr;
    snd_seq_client_info_alloca(&c);
    snd_seq_port_info_alloca(&info);
    // Both queries must succeed before any field is filled, so a port that has just gone yields an
    // untouched record, never half of one.
    if (snd_seq_get_any_client_info(seq, client, c) < 0 ||
        snd_seq_get_any_port_info(seq, client, port, info) < 0) {
        return p;
    }
    p.client = client;
    p.client_name = snd_seq_client_info_get_name(c);
    p.kernel = snd_seq_client_info_get_type(c) == SND_SEQ_KERNEL_CLIENT;
    p.card = snd_seq_client_info_get_card(c);
    if (p.card >= 0) {
        char* longname = nullptr;
        if (snd_card_get_longname(p.card, &longname) == 0 && longname != nullptr) {
            p.card_name = longname;
        }
        // The library allocates the long name and the caller frees it; free accepts null, so the
        // failed case needs no branch.
        std::free(longname);
    }
    p.port = port;
    p.port_name = snd_seq_port_info_get_name(info);
    p.type = snd_seq_port_info_get_type(info);
    return p;
}

std::vector<SequencerPortInfo> ListSequencerPorts(snd_seq_t* seq) {
    std::vector<SequencerPortInfo> out;
    if (seq == nullptr) return out;
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    // The queries return the next number above the one set, so -1 starts before client 0. The port
    // is set back to -1 for each client, or the low ports of the next one would be skipped.
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq, client) >= 0) {
        const int id = snd_seq_client_info_get_client(client);
        snd_seq_port_info_set_client(port, id);
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq, port) >= 0)
            out.push_back(SequencerPort(seq, id, snd_seq_port_info_get_port(port)));
    }
    return out;
}

// Uses a short-lived client of its own, for callers without a sequencer handle. If none can be
// opened the list is empty, and JudgeJackPort then answers that a bridged port is not paced.
std::vector<SequencerPortInfo> ListSequencerPortsOnce() {
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return {};
    auto ports = ListSequencerPorts(seq);
    snd_seq_close(seq);
    return ports;
}

}  // namespace surfmix::midi
