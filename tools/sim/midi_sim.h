// The MIDI side of the simulator: a surface (30 motor faders, buttons, encoders) and the
// console's MIDI ports, each a pair of JACK MIDI ports that the bridge finds by name.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace surfmix::sim {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// One JACK client-side pair of ports: a source the bridge reads and a sink the bridge writes.
class JackMidiPorts {
  public:
    JackMidiPorts();
    ~JackMidiPorts();
    JackMidiPorts(const JackMidiPorts&) = delete;
    JackMidiPorts& operator=(const JackMidiPorts&) = delete;

    // Opens the ports as "<client>:<source port>" and "<client>:<sink port>"; an empty port name
    // leaves that port out. False with a reason in *error when no JACK server runs or the ports
    // cannot be made.
    bool Open(const std::string& client, const std::string& source_port,
              const std::string& sink_port, std::string* error);
    void Close();
    // Sends one message; blocks briefly when JACK's buffer is full so nothing is dropped.
    void Send(const Bytes& message);
    // Called on JACK's thread for every message the bridge sends to the sink.
    void OnReceive(std::function<void(const Bytes&, Clock::time_point)> handler);
    // Cycles the server reported as overrun since Open. MIDI of an overrun cycle can be lost
    // between any two clients, whatever they do.
    unsigned XRuns() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Decodes the surface's motor-fader messages: NRPN quadruples on channel 10 and coarse
// controllers on channel 16.
struct MotorDecoder {
    int state = 0;  // position in the 99, 98, 6, 38 sequence
    int fader = 0;
    int msb = 0;
    // Returns true with fader and 14-bit level when a quadruple completes.
    bool Feed(const Bytes& m, int* fader_out, int* level_out);
};

// Decodes an MSC SET (F0 7F dev 02 fmt 06 control-lsb control-msb value-lsb value-msb F7).
bool ParseMscSet(const Bytes& m, int* control, int* value);
Bytes MscSet(int control, int value);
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

    bool Open(const std::string& client, std::string* error);
    void MoveFader(int fader, int raw14);
    void PressButton(int note, int velocity);
    void TurnEncoder(int controller, int value);

    std::array<Motor, 128> Motors() const;
    int TotalNrpn() const;
    int TotalCoarse() const;
    void Clear();
    unsigned XRuns() const { return ports_.XRuns(); }
    // Waits until `predicate` holds over the motor state, at most `ms`.
    bool WaitFor(std::function<bool(const std::array<Motor, 128>&)> predicate, int ms);
    std::function<void(const std::string&)> log;

  private:
    JackMidiPorts ports_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::array<Motor, 128> motors_{};
    MotorDecoder decoder_;
};

class ConsoleMidiSim {
  public:
    struct Received {
        int control = 0;
        int value = 0;
        Clock::time_point at;
        Bytes bytes;  // the message exactly as it arrived
    };

    // The console's MIDI output (what the bridge reads) and input (what it writes to), each a
    // JACK client of its own so both can carry the virtual cable's names, e.g.
    // "In From MIDI Yoke:  2" and "Out To MIDI Yoke:  1".
    bool Open(const std::string& source_client, const std::string& source_port,
              const std::string& sink_client, const std::string& sink_port, std::string* error);
    void SendSet(int control, int value);
    std::vector<Received> Sets() const;
    std::vector<Bytes> Notes() const;
    void Clear();
    bool WaitForSets(size_t count, int ms);
    // Called for every SET the bridge sends (executor level changes on the console).
    std::function<void(int control, int value)> on_set;
    std::function<void(const std::string&)> log;

  private:
    JackMidiPorts source_;
    JackMidiPorts sink_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Received> sets_;
    std::vector<Bytes> notes_;
};

}  // namespace surfmix::sim
