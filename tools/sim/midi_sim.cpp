/*
 * Plays the two devices at either end of the bridge: a motor-fader surface and a lighting console.
 * Free functions turn fader moves and MSC SETs into bytes and back; the two classes add state and
 * a transport. Outgoing calls build a message and hand it to the open ports, while incoming ones
 * reach OnMessage through the handler given at opening. There the state changes under the mutex
 * and waiters are woken, so a test can act, wait for a condition, then read a copy of the state.
 */
#include "tools/sim/midi_sim.h"

#include "tools/sim/midi_link_host.h"
#include "tools/sim/msc_net_sim.h"

namespace surfmix::sim {

// Steps through 99, 98, 6, 38 on channel 10 (status 0xB9). A 99 restarts the sequence from any
// state; a 98, 6 or 38 out of turn is ignored and leaves the state as it was. The outputs are
// written only when the result is true.
bool MotorDecoder::Feed(const Bytes& m, int* fader_out, int* level_out) {
    if (m.size() < 3 || m[0] != 0xB9) return false;
    switch (m[1]) {
        case 99:
            state = 1;
            break;
        case 98:
            if (state == 1) fader = m[2], state = 2;
            break;
        case 6:
            if (state == 2) msb = m[2], state = 3;
            break;
        case 38:
            if (state == 3) {
                // Back to the start, so a repeated 38 completes nothing without a new 99. An msb
                // of 64 and an lsb of 5 give 64 * 128 + 5 = 8197.
                state = 0;
                *fader_out = fader;
                *level_out = (msb << 7) | (m[2] & 0x7F);
                return true;
            }
            break;
        default:
            break;
    }
    return false;
}

// The size test comes first and guards the indexing below. It also turns away a SET with a fade
// time, which is 16 bytes long. Device and format bytes may be anything. Value bytes 16, 78 read
// as 78 * 128 + 16 = 10000.
bool ParseMscSet(const Bytes& m, Executor* executor, int* value) {
    if (m.size() != 11 || m[0] != 0xF0 || m[1] != 0x7F || m[3] != 0x02 || m[5] != 0x06 ||
        m[10] != 0xF7 || m[7] == 0) {
        return false;
    }
    *executor = Executor{m[7], m[6] + 1};
    *value = (m[9] << 7) | (m[8] & 0x7F);
    return true;
}

// Executor 2.5 at 10000 becomes 4 (number less one), 2 (page), 16, 78. The masks wrap instead of
// clamping: number 129 would go out as executor 1, so callers check the range first.
Bytes MscSet(Executor executor, int value, const std::optional<MscTime>& fade) {
    Bytes m{0xF0,
            0x7F,
            0x7F,
            0x02,
            0x01,
            0x06,
            static_cast<std::uint8_t>((executor.number - 1) & 0x7F),
            static_cast<std::uint8_t>(executor.page & 0x7F),
            static_cast<std::uint8_t>(value & 0x7F),
            static_cast<std::uint8_t>((value >> 7) & 0x7F)};
    if (fade) {
        for (const int part :
             {fade->hours, fade->minutes, fade->seconds, fade->frames, fade->fractional})
            m.push_back(static_cast<std::uint8_t>(part & 0x7F));
    }
    m.push_back(0xF7);
    return m;
}

// The order matters, as MotorDecoder shows: the parameter number must precede the value, and the
// lsb completes it. A raw14 of 16383 gives 127 and 127; 16384 wraps to 0.
std::array<Bytes, 4> FaderMove(int fader, int raw14, int channel) {
    std::uint8_t status = static_cast<std::uint8_t>(0xB0 | ((channel - 1) & 0x0F));
    return {Bytes{status, 99, 0}, Bytes{status, 98, static_cast<std::uint8_t>(fader & 0x7F)},
            Bytes{status, 6, static_cast<std::uint8_t>((raw14 >> 7) & 0x7F)},
            Bytes{status, 38, static_cast<std::uint8_t>(raw14 & 0x7F)}};
}

// Runs on the transport's thread; over JACK that is the reader thread. The log callback is called
// with the mutex held, so it must not call Motors, Clear or anything else here that locks.
void SurfaceSim::OnMessage(const Bytes& m) {
    std::lock_guard<std::mutex> hold(mutex_);
    int fader = 0, level = 0;
    if (decoder_.Feed(m, &fader, &level)) {
        Motor& motor = motors_[fader & 0x7F];
        motor.nrpn_level = level;
        ++motor.nrpn_count;
        if (log) log("motor " + std::to_string(fader) + " <- " + std::to_string(level));
    } else if (m.size() == 3 && m[0] == 0xBF) {
        Motor& motor = motors_[m[1] & 0x7F];
        motor.coarse = m[2];
        ++motor.coarse_count;
    }
    cv_.notify_all();
}

// Call Close before reopening under the same name: the new JACK client is created before the old
// ports are released, and an exact name can be held once.
bool SurfaceSim::Open(const std::string& client, std::string* error) {
    ports_ = OpenJackPorts(
        client, client + " MIDI 1", client + " MIDI 1 in",
        [this](const Bytes& m, Clock::time_point, std::uint64_t) { OnMessage(m); }, error);
    return ports_ != nullptr;
}

bool SurfaceSim::Open(MidiLinkHost& link, const std::string& name, std::string* error) {
    ports_ = link.Open(name, name,
                       [this](const Bytes& m, Clock::time_point, std::uint64_t) { OnMessage(m); });
    if (ports_ == nullptr && error) *error = "the device name '" + name + "' is taken";
    return ports_ != nullptr;
}

bool SurfaceSim::OpenRaw(const std::string& device, std::string* error) {
    ports_ = OpenRawMidiPorts(
        device, [this](const Bytes& m, Clock::time_point, std::uint64_t) { OnMessage(m); }, error);
    return ports_ != nullptr;
}

void SurfaceSim::Close() {
    // Over JACK this joins the reader thread, so it must not be called from a callback running on
    // that thread.
    ports_.reset();
}

void SurfaceSim::Send(const Bytes& m) {
    if (ports_) ports_->Send(m);
}

void SurfaceSim::MoveFader(int fader, int raw14) {
    for (const Bytes& m : FaderMove(fader, raw14))
        Send(m);
}

// By MIDI convention a velocity of 0 is a release.
void SurfaceSim::PressButton(int note, int velocity) {
    Send(Bytes{0x90, static_cast<std::uint8_t>(note & 0x7F),
               static_cast<std::uint8_t>(velocity & 0x7F)});
}

void SurfaceSim::TurnEncoder(int controller, int value) {
    Send(Bytes{0xBF, static_cast<std::uint8_t>(controller & 0x7F),
               static_cast<std::uint8_t>(value & 0x7F)});
}

std::array<SurfaceSim::Motor, 128> SurfaceSim::Motors() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return motors_;
}

int SurfaceSim::TotalNrpn() const {
    std::lock_guard<std::mutex> hold(mutex_);
    int n = 0;
    for (const auto& m : motors_)
        n += m.nrpn_count;
    return n;
}

int SurfaceSim::TotalCoarse() const {
    std::lock_guard<std::mutex> hold(mutex_);
    int n = 0;
    for (const auto& m : motors_)
        n += m.coarse_count;
    return n;
}

void SurfaceSim::Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    // Levels return to -1, not 0, through Motor's default initialisers.
    motors_ = {};
}

// The predicate runs under the mutex: it should look at its argument and not call the locking
// getters. A condition that already holds returns at once.
bool SurfaceSim::WaitFor(std::function<bool(const std::array<Motor, 128>&)> predicate, int ms) {
    std::unique_lock<std::mutex> hold(mutex_);
    return cv_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return predicate(motors_); });
}

void ConsoleMidiSim::OnMessage(const Bytes& m, Clock::time_point at, std::uint64_t stamp) {
    Executor executor;
    int value = 0;
    bool is_set = ParseMscSet(m, &executor, &value);
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (is_set) {
            // Stored before on_set runs, so WaitForSets may return before that callback has
            // finished.
            sets_.push_back(Received{executor, value, at, m, stamp});
        } else if (!m.empty() && (m[0] & 0xE0) == 0x80) {
            notes_.push_back(m);
        }
    }
    cv_.notify_all();
    // Outside the lock, so the callbacks may call Sets or Clear.
    if (is_set && on_set) on_set(executor, value);
    if (is_set && log) {
        log("MSC SET executor " + executor.Name() + " = " + std::to_string(value));
    } else if (log && m.size() == 3 && (m[0] & 0xE0) == 0x80) {
        log(std::string((m[0] & 0xF0) == 0x90 ? "note on" : "note off") + " channel " +
            std::to_string((m[0] & 0x0F) + 1) + " note " + std::to_string(m[1]) + " velocity " +
            std::to_string(m[2]));
    }
}

bool ConsoleMidiSim::Open(const std::string& source_client, const std::string& source_port,
                          const std::string& sink_client, const std::string& sink_port,
                          std::string* error) {
    source_ = OpenJackPorts(source_client, source_port, "", nullptr, error);
    if (source_ == nullptr) return false;
    sink_ = OpenJackPorts(
        sink_client, "", sink_port,
        [this](const Bytes& m, Clock::time_point at, std::uint64_t stamp) {
            OnMessage(m, at, stamp);
        },
        error);
    return sink_ != nullptr;
}

bool ConsoleMidiSim::Open(MidiLinkHost& link, const std::string& source, const std::string& sink,
                          std::string* error) {
    source_ = link.Open(source, "", nullptr);
    sink_ = link.Open("", sink, [this](const Bytes& m, Clock::time_point at, std::uint64_t stamp) {
        OnMessage(m, at, stamp);
    });
    if ((source_ == nullptr || sink_ == nullptr) && error) {
        *error = "the device names '" + source + "' and '" + sink + "' are taken";
    }
    return source_ != nullptr && sink_ != nullptr;
}

bool ConsoleMidiSim::OpenRaw(const std::string& device, std::string* error) {
    // One device carries both ways here, so a sink left from an earlier Open must stop delivering.
    sink_.reset();
    source_ = OpenRawMidiPorts(
        device,
        [this](const Bytes& m, Clock::time_point at, std::uint64_t stamp) {
            OnMessage(m, at, stamp);
        },
        error);
    return source_ != nullptr;
}

bool ConsoleMidiSim::OpenNetwork(const NetworkPortsOptions& options, std::string* error) {
    sink_.reset();
    auto ports = OpenNetworkPorts(
        options,
        [this](const Bytes& m, Clock::time_point at, std::uint64_t stamp) {
            OnMessage(m, at, stamp);
        },
        error);
    // Taken before the move, which empties `ports`. It is a borrowed pointer; source_ owns the
    // object.
    network_ = ports.get();
    source_ = std::move(ports);
    return source_ != nullptr;
}

void ConsoleMidiSim::SendSet(Executor executor, int value, const std::optional<MscTime>& fade) {
    // Pages past 127 and executors past 128 have no byte: the console cannot report them.
    if (executor.page < 1 || executor.page > 127 || executor.number < 1 || executor.number > 128)
        return;
    if (source_) source_->Send(MscSet(executor, value, fade));
}

std::vector<ConsoleMidiSim::Received> ConsoleMidiSim::Sets() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return sets_;
}

std::vector<Bytes> ConsoleMidiSim::Notes() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return notes_;
}

void ConsoleMidiSim::Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    sets_.clear();
    notes_.clear();
}

// Counts everything since the last Clear, not since this call, so clear before the action under
// test.
bool ConsoleMidiSim::WaitForSets(size_t count, int ms) {
    std::unique_lock<std::mutex> hold(mutex_);
    return cv_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return sets_.size() >= count; });
}

}  // namespace surfmix::sim
