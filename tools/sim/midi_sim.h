// The MIDI side of the simulator: a surface (30 motor faders, buttons, encoders) and the
// console's MIDI ports, each a pair of ports that the bridge finds by name: JACK MIDI ports on
// Linux, or devices of the Windows test MIDI driver over its TCP link.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace surfmix::sim {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// What a transport hands over with each message the bridge sent: the bytes, when they arrived
// here (over JACK: when the cycle that brought them ran), and the sender's own stamp when the
// transport has one (nanoseconds of the test MIDI driver's clock; 0 over JACK).
using ReceiveHandler = std::function<void(const Bytes&, Clock::time_point, std::uint64_t stamp)>;

// One device of the simulator as the bridge sees it: a source the bridge reads and a sink the
// bridge writes, over JACK (Linux) or the test MIDI driver's TCP link (midi_link_host.h).
class MidiPorts {
  public:
    virtual ~MidiPorts() = default;
    // Sends one message to the bridge; nothing is dropped (it waits when the way is full).
    virtual void Send(const Bytes& message) = 0;
};

// Cycles in which JACK may have lost MIDI between the bridge and any of this process's
// simulated devices, whatever the bridge did: the server's overrun reports, and cycles one of
// their clients was skipped in or run twice in (0 on other transports). A cycle that runs one
// client out of turn loses what crosses that client's ports, whichever of the peers it
// carried, so the count is the whole process's, not one device's.
unsigned TransportLostCycles();

// JACK: opens "<client>:<source port>" and "<client>:<sink port>"; an empty port name leaves
// that port out. The handler runs for every message the bridge writes to the sink. Null with a
// reason in *error when no JACK server runs, the ports cannot be made, or the platform has no
// JACK.
std::unique_ptr<MidiPorts> OpenJackPorts(const std::string& client, const std::string& source_port,
                                         const std::string& sink_port, ReceiveHandler handler,
                                         std::string* error);

// Raw MIDI (Linux): one device both ways, a /dev/snd/midiC*D* file such as the far side of a
// USB MIDI gadget or of a virtual raw MIDI card. Null with a reason when it cannot be opened or
// the platform has none. Reading ends by itself when the device goes away.
std::unique_ptr<MidiPorts> OpenRawMidiPorts(const std::string& device, ReceiveHandler handler,
                                            std::string* error);

// Cuts a raw MIDI byte stream into messages: running status, SysEx, real-time bytes among
// others.
class RawMidiSplitter {
  public:
    void Feed(std::uint8_t byte, const std::function<void(const Bytes&)>& out);

  private:
    static std::size_t Length(std::uint8_t status);
    Bytes message_;
    std::uint8_t running_ = 0;
    std::size_t needed_ = 0;
    bool in_sysex_ = false;
};

class MidiLinkHost;
class NetworkPorts;
struct NetworkPortsOptions;

// Decodes the surface's motor-fader messages: NRPN quadruples on channel 10 and coarse
// controllers on channel 16.
struct MotorDecoder {
    int state = 0;  // position in the 99, 98, 6, 38 sequence
    int fader = 0;
    int msb = 0;
    // Returns true with fader and 14-bit level when a quadruple completes.
    bool Feed(const Bytes& m, int* fader_out, int* level_out);
};

// An executor as the console numbers it: its page and its number on the page, both from 1.
struct Executor {
    int page = 0;
    int number = 0;
    auto operator<=>(const Executor&) const = default;
    std::string Name() const { return std::to_string(page) + "." + std::to_string(number); }
};
inline std::ostream& operator<<(std::ostream& out, const Executor& e) {
    return out << "executor " << e.Name();
}

// Reads an MSC SET as the console does (F0 7F dev 02 fmt 06 executor-1 page value-lsb value-msb
// F7): the first control byte is the executor on the page (0 = executor 1), the second the page.
// False for anything else, and for page 0.
bool ParseMscSet(const Bytes& m, Executor* executor, int* value);
// A fade time as MSC lays it out after a SET's value: hours (with the frame rate in bits 5-6),
// minutes, seconds, frames, fractional frames; each byte sent as its low 7 bits.
struct MscTime {
    int hours = 0, minutes = 0, seconds = 0, frames = 0, fractional = 0;
};
// The console's own SET for an executor of pages 1..127, with a fade time after the value when
// one is given.
Bytes MscSet(Executor executor, int value, const std::optional<MscTime>& fade = std::nullopt);
// The surface's NRPN fader move: 99, 98 = fader, 6 = msb, 38 = lsb on the given channel (1..15).
std::array<Bytes, 4> FaderMove(int fader, int raw14, int channel = 1);

class SurfaceSim {
  public:
    struct Motor {
        int nrpn_level = -1;  // last level received as NRPN, -1 none
        int coarse = -1;      // last coarse value (upper 7 bits)
        int nrpn_count = 0;
        int coarse_count = 0;
    };

    // JACK: the client "<client>" with the ports "<client> MIDI 1" and "<client> MIDI 1 in".
    bool Open(const std::string& client, std::string* error);
    // The test driver's link: an input and an output device, both named `name`.
    bool Open(MidiLinkHost& link, const std::string& name, std::string* error);
    // Raw MIDI: the far side of the surface's device, e.g. a USB MIDI gadget's.
    bool OpenRaw(const std::string& device, std::string* error);
    // The surface is unplugged: its ports go away. Open brings it back, a new device to the
    // bridge; what the motors received so far stays until Clear.
    void Close();
    void MoveFader(int fader, int raw14);
    void PressButton(int note, int velocity);
    void TurnEncoder(int controller, int value);

    std::array<Motor, 128> Motors() const;
    int TotalNrpn() const;
    int TotalCoarse() const;
    void Clear();
    // Waits until `predicate` holds over the motor state, at most `ms`.
    bool WaitFor(std::function<bool(const std::array<Motor, 128>&)> predicate, int ms);
    std::function<void(const std::string&)> log;

  private:
    void OnMessage(const Bytes& m);
    void Send(const Bytes& m);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::array<Motor, 128> motors_{};
    MotorDecoder decoder_;
    // Last, so it goes first: no message arrives into a half-destroyed simulator.
    std::unique_ptr<MidiPorts> ports_;
};

class ConsoleMidiSim {
  public:
    struct Received {
        Executor executor;  // {0, 0} when none came
        int value = 0;
        Clock::time_point at;
        Bytes bytes;              // the message exactly as it arrived
        std::uint64_t stamp = 0;  // the test driver's stamp of its hand-over (0 over JACK)
    };

    // The console's MIDI output (what the bridge reads) and input (what it writes to), each a
    // JACK client of its own so both can carry the virtual cable's names, e.g.
    // "In From MIDI Yoke:  2" and "Out To MIDI Yoke:  1".
    bool Open(const std::string& source_client, const std::string& source_port,
              const std::string& sink_client, const std::string& sink_port, std::string* error);
    // The test driver's link: the input device `source` and the output device `sink`.
    bool Open(MidiLinkHost& link, const std::string& source, const std::string& sink,
              std::string* error);
    // Raw MIDI: one device carries both ways, e.g. the far side of a virtual raw MIDI card.
    bool OpenRaw(const std::string& device, std::string* error);
    // The network instead of MIDI (MSC over Ethernet): one socket both ways.
    bool OpenNetwork(const NetworkPortsOptions& options, std::string* error);
    // The network's ports when open (their length convention, their counts); null otherwise.
    NetworkPorts* Network() { return network_; }
    // The console's MIDI ports go away (its interface unplugged, its server gone); Open brings
    // them back.
    void Close() {
        network_ = nullptr;
        source_.reset();
        sink_.reset();
    }
    void SendSet(Executor executor, int value, const std::optional<MscTime>& fade = std::nullopt);
    std::vector<Received> Sets() const;
    std::vector<Bytes> Notes() const;
    void Clear();
    bool WaitForSets(size_t count, int ms);
    // Called for every SET the bridge sends (executor level changes on the console).
    std::function<void(Executor executor, int value)> on_set;
    std::function<void(const std::string&)> log;

  private:
    void OnMessage(const Bytes& m, Clock::time_point at, std::uint64_t stamp);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Received> sets_;
    std::vector<Bytes> notes_;
    NetworkPorts* network_ = nullptr;  // source_ when it is the network's
    // Last, so they go first: no message arrives into a half-destroyed simulator.
    std::unique_ptr<MidiPorts> source_;
    std::unique_ptr<MidiPorts> sink_;
};

}  // namespace surfmix::sim
