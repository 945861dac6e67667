/*
 * Plays the system side of a MIDI link: it keeps a table of simulated devices and exchanges framed
 * messages with one connected program over loopback TCP. Start launches a thread in Run that
 * accepts, reads and hands frames to OnFrame, while other threads change devices or send. mutex_
 * guards the tables and records, send_mutex_ the client socket and its writes, and calling_mutex_
 * is held while a receive handler runs. Locks nest in the order calling_mutex_, mutex_,
 * send_mutex_; another order can deadlock.
 */
#include "tools/sim/midi_link_host.h"

#include <chrono>

#include "tools/sim/link_socket.h"
#include "tools/sim/midi_link_protocol.h"

namespace surfmix::sim {

// The devices of one simulator peer on the link.
class MidiLinkHost::Ports : public MidiPorts {
  public:
    // Holds a plain reference, so the host must outlive the ports that Open returned.
    Ports(MidiLinkHost& host, std::string source, std::string sink)
        : host_(host), source_(std::move(source)), sink_(std::move(sink)) {}
    ~Ports() override { host_.Unplug(source_, sink_); }
    void Send(const Bytes& message) override {
        // Sequence 0 is sent because nobody waits for this message's delivery, unlike in
        // SendStamped.
        if (!source_.empty()) host_.SendInput(source_, message, 0);
    }

  private:
    MidiLinkHost& host_;
    std::string source_;
    std::string sink_;
};

MidiLinkHost::MidiLinkHost() {
    net::Startup();
}

MidiLinkHost::~MidiLinkHost() {
    Stop();
    net::Cleanup();
}

bool MidiLinkHost::Start(std::uint16_t port, std::string* error) {
    listen_ = net::Listen(port, &port_);
    if (listen_ == 0) {
        if (error) *error = "cannot listen for the MIDI link on TCP port " + std::to_string(port);
        return false;
    }
    // Set before the thread exists, so a host stopped earlier can run again. Stop must come
    // between two starts, because assigning to a joinable std::thread terminates the program.
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

void MidiLinkHost::Stop() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
    }
    // The listener is closed only after the join, since Run still waits on it until then. A second
    // Stop, as from the destructor, finds nothing to join and no handle to close.
    if (thread_.joinable()) thread_.join();
    net::Close(listen_);
    listen_ = 0;
}

std::unique_ptr<MidiPorts> MidiLinkHost::Open(const std::string& source, const std::string& sink,
                                              ReceiveHandler handler) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const Device& d : devices_) {
        // Inputs and outputs have separate name spaces, so one name can serve once in each
        // direction. A device switched off by SetPresent still holds its name.
        if ((d.input && d.name == source) || (!d.input && d.name == sink)) return nullptr;
    }
    auto add = [&](bool input, const std::string& name) {
        Device d;
        d.input = input;
        d.name = name;
        d.id = next_id_++;
        // Only outputs receive from the program, so only they get a handler.
        if (!input) d.handler = std::make_shared<ReceiveHandler>(handler);
        // by_id_ holds a position in devices_. Unplugged entries are kept and marked absent, not
        // erased, so that positions stay valid.
        by_id_[d.id] = devices_.size();
        devices_.push_back(std::move(d));
    };
    if (!source.empty()) add(true, source);
    if (!sink.empty()) add(false, sink);
    SendDevicesLocked();
    return std::make_unique<Ports>(*this, source, sink);
}

// The device gets no handler, so output sent to it is read and discarded. Names are not compared
// with existing ones.
void MidiLinkHost::AddDevice(bool input, const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    Device d;
    d.input = input;
    d.name = name;
    d.id = next_id_++;
    by_id_[d.id] = devices_.size();
    devices_.push_back(std::move(d));
    SendDevicesLocked();
}

void MidiLinkHost::Unplug(const std::string& source, const std::string& sink) {
    std::unique_lock<std::mutex> hold(mutex_);
    for (Device& d : devices_) {
        if ((d.input && d.name == source) || (!d.input && d.name == sink)) {
            d.present = false;
            d.name.clear();  // the name is free again
            d.handler.reset();
        }
    }
    SendDevicesLocked();
    // mutex_ must be free before the wait below, because a running handler may need it to send. A
    // handler must not destroy its own ports: its thread already holds calling_mutex_.
    hold.unlock();
    // A handler already on its way finishes before its owner goes.
    std::lock_guard<std::mutex> calling(calling_mutex_);
}

bool MidiLinkHost::SetPresent(const std::string& name, bool present) {
    std::lock_guard<std::mutex> hold(mutex_);
    bool found = false;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        Device& d = devices_[i];
        if (d.name != name) continue;
        found = true;
        if (present && !d.present) {
            // With next_id_ at 7, a device that had id 3 comes back as 7. The entry for 3 stays
            // and leads to the same device.
            d.id = next_id_++;  // plugged in again: a new device to the system
            by_id_[d.id] = i;
        }
        d.present = present;
    }
    if (found) SendDevicesLocked();
    return found;
}

void MidiLinkHost::SetCableTime(std::uint32_t microseconds) {
    std::lock_guard<std::mutex> hold(mutex_);
    cable_us_ = microseconds;
    // Sent while mutex_ is held, so values go out in the order they were stored. Run repeats the
    // latest one to each new connection.
    SendCableTimeLocked();
}

void MidiLinkHost::SendCableTimeLocked() {
    link::Writer w(link::kCableTime);
    w.U32(cable_us_);
    SendFrame(w.Frame());
}

bool MidiLinkHost::SetRefusesOpen(const std::string& name, bool refuses) {
    std::lock_guard<std::mutex> hold(mutex_);
    bool found = false;
    for (Device& d : devices_) {
        if (d.name != name) continue;
        found = true;
        // Changes this one bit and keeps the others. The flags travel in the device list, which is
        // why it is sent again.
        d.flags = refuses ? (d.flags | link::kRefusesOpen) : (d.flags & ~link::kRefusesOpen);
    }
    if (found) SendDevicesLocked();
    return found;
}

// Returns the stamp the program reports for this message, or 0 if it could not be sent or no
// report came in time. Don't call it from a receive handler: the report is read by the thread
// running that handler, so the wait would time out.
std::uint64_t MidiLinkHost::SendStamped(const std::string& source, const Bytes& message,
                                        int timeout_ms) {
    std::uint32_t sequence = 0;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // The lock covers just the counter, because SendInput takes mutex_ itself.
        sequence = next_sequence_++;
    }
    if (!SendInput(source, message, sequence)) return 0;
    std::unique_lock<std::mutex> hold(mutex_);
    std::uint64_t stamp = 0;
    changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
        // A report that arrives before the wait begins is not lost: OnFrame has stored it in
        // delivered_, and the first check finds it.
        auto it = delivered_.find(sequence);
        if (it == delivered_.end()) return false;
        stamp = it->second;
        delivered_.erase(it);
        return true;
    });
    return stamp;
}

bool MidiLinkHost::SendInput(const std::string& source, const Bytes& message,
                             std::uint32_t sequence) {
    std::uint32_t id = 0;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const Device& d : devices_) {
            // If several present inputs share the name, the last one is used.
            if (d.input && d.present && d.name == source) id = d.id;
        }
    }
    if (id == 0 || message.empty()) return false;  // unplugged: lost, as on a real cable
    link::Writer w(link::kInput);
    w.U32(id).U32(sequence).Bytes(message.data(), message.size());
    // True means the device was there, not that the message arrived: SendFrame drops it when no
    // client is connected.
    SendFrame(w.Frame());
    return true;
}

// Sends the whole list rather than a change. Inputs come first, then outputs, each group led by
// its count: input A with id 1 and output B with id 2 give 1, (1, flags, A), 1, (2, flags, B).
// Both loops must use the same filter, or the count would not match the entries. The caller holds
// mutex_.
void MidiLinkHost::SendDevicesLocked() {
    link::Writer w(link::kDevices);
    for (bool input : {true, false}) {
        std::uint16_t n = 0;
        for (const Device& d : devices_)
            n += d.input == input && d.present ? 1 : 0;
        w.U16(n);
        for (const Device& d : devices_) {
            if (d.input == input && d.present) w.U32(d.id).U8(d.flags).Name(d.name);
        }
    }
    SendFrame(w.Frame());
}

void MidiLinkHost::SendFrame(const std::vector<std::uint8_t>& frame) {
    // Keeps frames from different threads from mixing and the socket from being closed during a
    // write. A failed write is ignored here; Run ends the connection when its read fails.
    std::lock_guard<std::mutex> hold(send_mutex_);
    if (client_ != 0) net::SendAll(client_, frame.data(), frame.size());
}

// Gives "in Keys" for a known input and "out #7" for an unknown output id 7. The caller holds
// mutex_.
std::string MidiLinkHost::Describe(bool input, std::uint32_t id) const {
    std::string text = input ? "in " : "out ";
    auto it = by_id_.find(id);
    if (it != by_id_.end()) {
        text += devices_[it->second].name;
    } else {
        text += '#';
        text += std::to_string(id);
    }
    return text;
}

void MidiLinkHost::Run() {
    std::vector<std::uint8_t> buffer;
    char chunk[16384];
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (stop_) break;
        }
        // The 50 ms limit bounds how long Stop waits for an idle loop. Only this thread changes
        // client_, so it can read it without send_mutex_.
        net::Handle ready = net::WaitReadable(listen_, client_, 50);
        if (ready == 0) continue;
        if (ready == listen_) {
            net::Handle s = net::Accept(listen_);
            if (s == 0) continue;
            {
                std::lock_guard<std::mutex> hold(send_mutex_);
                net::Close(client_);  // one program run at a time
                client_ = s;
            }
            // Part of a frame left by the previous client would garble the new one's first frame.
            buffer.clear();
            std::lock_guard<std::mutex> hold(mutex_);
            ++connections_;
            connected_ = true;
            open_.clear();
            SendDevicesLocked();
            SendCableTimeLocked();
            // Waiters are woken after the device list and cable time have been written.
            changed_.notify_all();
            continue;
        }
        long n = net::Receive(client_, chunk, sizeof chunk);
        bool broken = n <= 0;
        if (!broken) {
            buffer.insert(buffer.end(), chunk, chunk + n);
            std::size_t consumed = 0;
            link::FrameType type{};
            const std::uint8_t* payload = nullptr;
            std::size_t length = 0;
            bool bad = false;
            // One read can hold several frames, or end inside one. With 14 bytes buffered and 10
            // consumed, the last 4 wait for the next read. Handlers run inside this loop, so a
            // slow one holds up all reading.
            while (link::NextFrame(buffer, &consumed, &type, &payload, &length, &bad))
                OnFrame(type, payload, length);
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
            broken = bad;
        }
        // A closed peer, a read error and a malformed frame end the connection alike. The listener
        // stays open for the next client.
        if (broken) {
            {
                std::lock_guard<std::mutex> hold(send_mutex_);
                net::Close(client_);
                client_ = 0;
            }
            std::lock_guard<std::mutex> hold(mutex_);
            connected_ = false;
            changed_.notify_all();
        }
    }
    std::lock_guard<std::mutex> hold(send_mutex_);
    net::Close(client_);
    client_ = 0;
}

void MidiLinkHost::OnFrame(std::uint8_t type, const std::uint8_t* payload, std::size_t length) {
    link::Reader r(payload, length);
    // Taken before any lock, so time spent waiting for one does not shift the arrival time.
    auto at = Clock::now();
    if (type == link::kOutput) {
        std::uint32_t id = r.U32();
        std::uint64_t stamp = r.U64();
        Bytes bytes = r.Rest();
        std::shared_ptr<ReceiveHandler> handler;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            auto it = by_id_.find(id);
            if (it != by_id_.end()) handler = devices_[it->second].handler;
        }
        // mutex_ is released by now, so the handler can answer through SendInput, which locks it.
        std::lock_guard<std::mutex> calling(calling_mutex_);
        if (r.ok() && handler && *handler) (*handler)(bytes, at, stamp);
        return;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    if (type == link::kOpened || type == link::kClosed) {
        // Reader calls must follow the field order of the frame: direction first, then id.
        bool input = r.U8() == link::kDirectionIn;
        std::string port = Describe(input, r.U32());
        if (!r.ok()) return;
        // Cuts off the direction prefix, 3 characters for "in " and 4 for "out ", so "out Keys" is
        // recorded as "Keys". open_ keeps the prefix, which tells an input from an output of the
        // same name.
        events_.push_back(PortEvent{input, port.substr(input ? 3 : 4), type == link::kOpened});
        if (type == link::kOpened) {
            open_.insert(port);
        } else {
            open_.erase(port);
        }
    } else if (type == link::kDelivered) {
        std::uint32_t sequence = r.U32();
        std::uint64_t stamp = r.U64();
        if (r.ok()) delivered_[sequence] = stamp;
    } else if (type == link::kDropped) {
        // Read only to get past the first field; the second is added to the total.
        r.U32();
        dropped_ += r.U32();
    } else if (type == link::kCallFailed) {
        std::uint32_t code = r.U32();
        std::string call = r.Name();
        if (r.ok()) failed_.push_back(call + " " + std::to_string(code));
    }
    // Waiters with different conditions share changed_, so all must wake and check their own.
    changed_.notify_all();
}

bool MidiLinkHost::Connected() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return connected_;
}

int MidiLinkHost::Connections() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return connections_;
}

bool MidiLinkHost::WaitForConnection(int count, int timeout_ms) const {
    std::unique_lock<std::mutex> hold(mutex_);
    // The count covers all connections so far, but one must also be live now: after the first
    // client has left, waiting for 1 lasts until another connects.
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                             [&] { return connections_ >= count && connected_; });
}

bool MidiLinkHost::WaitForDisconnect(int timeout_ms) const {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                             [&] { return !connected_; });
}

std::vector<MidiLinkHost::PortEvent> MidiLinkHost::PortEvents() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
}

std::set<std::string> MidiLinkHost::OpenPorts() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return open_;
}

bool MidiLinkHost::WaitForOpenPorts(std::size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                             [&] { return open_.size() >= count; });
}

std::vector<std::string> MidiLinkHost::FailedCalls() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return failed_;
}

std::uint64_t MidiLinkHost::DroppedBytes() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return dropped_;
}

// Clears the event, failure and drop records. Open ports and the connection count describe current
// state and stay.
void MidiLinkHost::ClearRecords() {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.clear();
    failed_.clear();
    dropped_ = 0;
}

}  // namespace surfmix::sim
