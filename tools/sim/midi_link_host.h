// The simulator's side of the test MIDI driver's link (midi_link_protocol.h): it listens on
// loopback TCP, lists its devices to the driver inside Surfmix.exe, carries their traffic, and
// records what the driver reports (ports opened and closed, calls that failed, SysEx dropped).
// Devices carry the names a Windows user sees ("BCF2000", "In From MIDI Yoke:  2") and can be
// unplugged and plugged again while the program runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/sim/midi_sim.h"

namespace surfmix::sim {

class MidiLinkHost {
  public:
    struct PortEvent {
        bool input = false;  // the bridge's direction: an input port reads a device's source
        std::string name;
        bool opened = false;  // false: closed
    };

    MidiLinkHost();
    ~MidiLinkHost();
    MidiLinkHost(const MidiLinkHost&) = delete;
    MidiLinkHost& operator=(const MidiLinkHost&) = delete;

    // Listens on 127.0.0.1:port (0 picks a free one). One driver is served at a time; a new
    // connection (a new program run) replaces the old one.
    bool Start(std::uint16_t port, std::string* error);
    void Stop();
    std::uint16_t Port() const { return port_; }

    // Lists the input device `source` (the bridge reads what Send gives it) and the output device
    // `sink` (what the bridge writes to it reaches `handler`); either name may be empty. Null when
    // a device of that name and direction exists already. Destroying the result unplugs both.
    std::unique_ptr<MidiPorts> Open(const std::string& source, const std::string& sink,
                                    ReceiveHandler handler);
    // A device without traffic, listed for the bridge to see.
    void AddDevice(bool input, const std::string& name);
    // Unplugs (false) or plugs in again (true) every device of that name; false when none has it.
    bool SetPresent(const std::string& name, bool present);
    // A device another program holds: the bridge cannot open it.
    bool SetRefusesOpen(const std::string& name, bool refuses);
    // How long each long message the bridge sends takes to play (0: done a moment later).
    void SetCableTime(std::uint32_t microseconds);
    // Sends to the bridge through the input device `source` and waits (at most timeout_ms) for
    // the driver's stamp of its hand-over to the bridge's callback; 0 when none came.
    std::uint64_t SendStamped(const std::string& source, const Bytes& message, int timeout_ms);

    // What the driver reported.
    bool Connected() const;
    int Connections() const;
    bool WaitForConnection(int count, int timeout_ms) const;
    bool WaitForDisconnect(int timeout_ms) const;
    std::vector<PortEvent> PortEvents() const;
    // Ports the current (or last) program run holds open, as "in NAME" or "out NAME".
    std::set<std::string> OpenPorts() const;
    bool WaitForOpenPorts(std::size_t count, int timeout_ms) const;
    // Failed MIDI calls, as "<call> <code>".
    std::vector<std::string> FailedCalls() const;
    std::uint64_t DroppedBytes() const;
    void ClearRecords();

  private:
    struct Device {
        bool input = false;
        std::string name;
        std::uint32_t id = 0;  // changes each time it is plugged in
        bool present = true;
        std::uint8_t flags = 0;
        std::shared_ptr<ReceiveHandler> handler;  // outputs: where the bridge's bytes go
    };
    class Ports;

    void Run();
    void OnFrame(std::uint8_t type, const std::uint8_t* payload, std::size_t length);
    void SendDevicesLocked();
    void SendCableTimeLocked();
    void SendFrame(const std::vector<std::uint8_t>& frame);
    bool SendInput(const std::string& source, const Bytes& message, std::uint32_t sequence);
    std::string Describe(bool input, std::uint32_t id) const;
    void Unplug(const std::string& source, const std::string& sink);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Device> devices_;
    std::map<std::uint32_t, std::size_t> by_id_;  // every id a device ever had
    std::uint32_t next_id_ = 1;
    std::uint32_t cable_us_ = 0;
    std::uint32_t next_sequence_ = 1;
    std::map<std::uint32_t, std::uint64_t> delivered_;
    std::vector<PortEvent> events_;
    std::set<std::string> open_;
    std::vector<std::string> failed_;
    std::uint64_t dropped_ = 0;
    int connections_ = 0;
    bool connected_ = false;

    std::mutex send_mutex_;
    std::mutex calling_mutex_;   // held while a handler runs, so unplugging can wait for it
    std::uintptr_t listen_ = 0;  // platform socket + 1; 0 none
    std::uintptr_t client_ = 0;
    std::uint16_t port_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace surfmix::sim
