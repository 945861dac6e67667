// JACK's MIDI ports on Linux, on libjack itself: the bridge is one client, "Surfmix", with a
// port of its own for each port it opens, named for its role ("surface in", "console out", ...)
// and connected to the device port chosen. Other clients' MIDI ports are the devices, listed
// through that same client; the bridge's own ports are never offered.
//
// One layer in three parts, each with its rules where they live:
//   client.cpp  the client's life: opened, lost (the server shut it down or went away), stalled
//               (its cycles stopped), opened again with the ports it kept; the device news
//   ports.cpp   the ports and their connections: listing, opening, closing, and the hand's
//               connection order (a loop's early port before its late partner)
//   cycle.cpp   the cycle: the process callback, the output rings the sender fills, and the
//               bounded wait on the core that answers in the same cycle
// What all three share is declared here; mutex_ guards everything but what the process thread
// sees, which it reaches only through atomics and lock-free rings.
#pragma once

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drivers/buffered_layer.h"
#include "drivers/input_port.h"
#include "drivers/input_ring.h"
#include "drivers/line_pace.h"

namespace surfmix::midi {

constexpr std::size_t kJackMaxPorts = 8;  // of each direction
constexpr std::size_t kJackOutSlots = 4096;
using SteadyClock = std::chrono::steady_clock;

struct JackIn {
    jack_port_t* port = nullptr;  // null while the client is away
    std::string name;             // our port's own name, registered again on the client's return
    std::string role;
    bool pending = false;  // registered, its connection waiting for its loop's early partner
    std::string device;    // the other client's port it is connected to
    std::shared_ptr<InputPort> input;
};

struct JackOut {
    jack_port_t* port = nullptr;
    std::string name;
    std::string role;
    bool pending = false;
    std::string device;
    InputRing ring{kJackOutSlots};  // one writer at a time (the mutex), the process thread reads
    std::mutex mutex;
    std::atomic<std::size_t> dropped{0};  // messages too long for any cycle
    // Set by the close: the next cycle clears the buffer and writes nothing more. JACK keeps an
    // output buffer as last written, and the port still delivers it until it is gone.
    std::atomic<bool> closing{false};
    // From the client's loss until the port is connected again: the ring keeps what it holds (a
    // console's levels sent before a stall), which a cycle would write where nobody hears it.
    std::atomic<bool> unlinked{false};
    // A bridge's port for the console interface's DIN line: the sender waits for the line, and
    // the process thread, on a line of its own, never writes more than it carries either, so
    // what a stalled graph held back does not leave in one cycle. Set before the port is seen.
    std::optional<LinePace> pace;
    LinePace cycle_line;  // the process thread's alone
    // Bytes in the ring not yet written into a cycle. A paced sender keeps it within the burst:
    // while the graph stalls, what waits is the newest level of each executor, in the core, and
    // not a backlog of old ones here.
    std::atomic<std::size_t> queued_bytes{0};
    std::condition_variable line_wake;  // ends a send's wait for the line at the close
};

class JackDriver : public BufferedLayer {
  public:
    explicit JackDriver(MidiHandle first_handle);
    ~JackDriver() override;

    // ports.cpp
    unsigned InCount() override { return static_cast<unsigned>(List(true).size()); }
    unsigned OutCount() override { return static_cast<unsigned>(List(false).size()); }
    std::string InName(int index) override;
    std::string OutName(int index) override;
    void SetNextPortRole(const std::string& role) override;
    MidiResult InOpen(MidiHandle* port, int index, MidiInCallback callback,
                      std::uintptr_t instance) override;
    MidiResult InClose(MidiHandle port) override;
    MidiResult OutOpen(MidiHandle* port, int index) override;
    MidiResult OutClose(MidiHandle port) override;
    bool PortAlive(MidiHandle port) override;

    // client.cpp
    DeviceNews TakeDeviceNews() override;
    bool PortHeld(MidiHandle port) override;

  private:
    template <typename T>
    struct Entry {
        std::size_t slot;
        std::shared_ptr<T> port;
    };
    // A connection let go for a moment: our port, its device's, and which way it carries.
    struct Connection {
        jack_port_t* ours;
        std::string device;
        bool input;
    };

    // The client's life (client.cpp). Under mutex_ unless said.
    bool EnsureClient();
    void LoseServer();
    bool OpenClient();
    bool HasPorts() const { return !in_ports_.empty() || !out_ports_.empty(); }
    bool InGrace(SteadyClock::time_point now) const;
    void SayLoss(const std::string& line);
    bool CyclesStuck(SteadyClock::time_point now);
    void LetClientGo();
    bool ReopenClient(SteadyClock::time_point now);
    // The server's notification thread: flags only.
    static void OnShutdown(void* self);
    static void OnPortRegistration(jack_port_id_t, int, void* self);
    static void OnPortConnect(jack_port_id_t, jack_port_id_t, int, void* self);

    // The ports and their connections (ports.cpp). Under mutex_ unless said.
    template <typename P>
    bool Alive(P& p, bool input);
    // The port's connection is made, or waited for no longer: what it is sent flows again.
    static void Linked(JackIn& p) { p.pending = false; }
    static void Linked(JackOut& p);
    void Park(jack_port_t* port);
    jack_port_t* Unpark(unsigned long flags, const std::string& name);
    void ConnectReturned();
    std::vector<std::string> List(bool inputs);  // takes mutex_
    jack_port_t* Register(unsigned long flags, const char* fallback, std::string* role);
    bool Connect(jack_port_t* ours, const std::string& device, bool input);
    bool WaitsForPartner(const std::string& role);
    bool ConnectInOrder(const std::string& role, jack_port_t* ours, const std::string& device,
                        bool input);
    void ConnectWaitingPartner(const std::string& role);
    std::vector<Connection> LoosenLatePartner(const std::string& role);
    static void SettleConnection(jack_port_t* ours, const std::string& device, bool connected);
    void RemakeLatePartner(const std::vector<Connection>& loosened);
    template <typename T>
    static std::size_t FreeSlot(const std::array<std::atomic<T*>, kJackMaxPorts>& slots) {
        for (std::size_t i = 0; i < kJackMaxPorts; ++i)
            if (slots[i].load() == nullptr) return i;
        return kJackMaxPorts;
    }
    // These take mutex_.
    std::shared_ptr<JackIn> FindIn(MidiHandle port);
    std::shared_ptr<InputPort> Input(MidiHandle port) override;
    bool HasOutput(MidiHandle port) override { return FindOut(port) != nullptr; }
    std::shared_ptr<JackOut> FindOut(MidiHandle port);
    MidiResult Refusal(MidiHandle port);
    bool InClose(MidiHandle port, bool force);
    static void JudgePace(JackOut& p);

    // The cycle (cycle.cpp).
    void WaitCycle();      // under mutex_
    void WaitNextCycle();  // under mutex_
    MidiResult Send(MidiHandle port, const unsigned char* bytes, std::size_t n) override;
    static int OnBufferSize(jack_nframes_t frames, void* self);
    static int OnXRun(void* self);
    static int Process(jack_nframes_t frames, void* self);
    void Cycle(jack_nframes_t frames);

    std::mutex mutex_;  // the client, the port tables, next_role_, the client's watch below
    jack_client_t* client_ = nullptr;
    bool active_ = false;
    // The client's watch (under mutex_): away from its loss until opened again (its ports, if
    // any, kept meanwhile); the loss said once until the client runs again; the cycles last
    // seen to run, and when.
    bool away_ = false;
    std::atomic<bool> away_now_{false};  // away_, for senders
    bool said_loss_ = false;
    bool stalled_ = false;
    bool returned_ = false;  // opened again with its ports since the news was last taken
    SteadyClock::time_point last_attempt_{};
    SteadyClock::time_point back_at_{};
    SteadyClock::time_point last_connect_try_{};
    SteadyClock::time_point cycles_seen_at_{};
    std::uint64_t cycles_seen_ = 0;
    std::uint64_t cycles_at_return_ = 0;
    std::atomic<bool> shut_down_{false};
    std::atomic<bool> changed_{false};  // set by the server's notifications, taken as news
    std::atomic<bool> xrun_{false};     // set by the server's overrun notice, taken by a cycle
    std::string next_role_;
    std::map<MidiHandle, Entry<JackIn>> in_ports_;
    std::map<MidiHandle, Entry<JackOut>> out_ports_;
    std::vector<jack_port_t*> parked_;  // closed ports of the running client (Park)
    std::vector<std::shared_ptr<InputPort>> stuck_;
    MidiHandle next_handle_;

    // What the process thread sees, without a lock.
    std::array<std::atomic<JackIn*>, kJackMaxPorts> ins_{};
    std::array<std::atomic<JackOut*>, kJackMaxPorts> outs_{};
    std::atomic<std::int64_t> answer_wait_ns_{1333333};
    std::atomic<std::int64_t> period_ns_{5333333};  // one cycle (the buffer size)
    std::atomic<std::int64_t> frame_ns_{20833};     // one frame (the sample rate)
    std::atomic<std::uint64_t> cycles_begun_{0};
    std::atomic<std::uint64_t> cycles_ended_{0};
};

}  // namespace surfmix::midi
