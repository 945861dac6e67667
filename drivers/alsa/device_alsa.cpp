// The ALSA sequencer's MIDI devices on Linux, on the sequencer's own API: one client "Surfmix"
// with a port of its own for each port the bridge opens, subscribed to the device's port. Names
// are the listings' own ("client:port client#:port#"), whole. JACK has a layer of its own
// (jack/); device_linux.cpp joins the two into one index space.
//
// One reader thread takes everything the sequencer delivers to the client: MIDI, which it only
// queues on the input port (input_port.h) for the port's delivery thread to hand to the core;
// the system's announcements of clients and ports coming and going, which are the layer's device
// news; and overruns, where the sequencer dropped input, which each input port reports to the
// core as a gap, and which are news too (the announcements were dropped with the input). It
// sleeps in poll() while nothing comes.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "core/trace.h"
#include "drivers/alsa/hardware_port.h"
#include "drivers/alsa/sequencer.h"
#include "drivers/buffered_layer.h"
#include "drivers/device_platform.h"
#include "drivers/input_port.h"
#include "drivers/line_pace.h"

namespace surfmix::midi {
namespace {

constexpr char kClientName[] = "Surfmix";
// Room for input while the reader is held up: the sequencer's default (200 events) is under
// a fifth of a second of a busy cable.
constexpr int kInputPool = 1000;

void SilentAlsa(const char*, int, const char*, int, const char*, ...) {}

void TraceAlsa(const std::string& what, int err) {
    Trace("MIDI driver: " + what + ": " + snd_strerror(err));
}

struct Endpoint {
    snd_seq_addr_t addr{};
    std::string name;
};

struct AlsaIn {
    int seq_port = -1;
    snd_seq_addr_t device{};
    std::shared_ptr<InputPort> port;
};

struct OutPort {
    int seq_port = -1;
    snd_seq_addr_t device{};
    snd_midi_event_t* encoder = nullptr;
    std::mutex mutex;  // the port's sends and its close
    bool closed = false;
    std::optional<LinePace> pace;       // the DIN line behind the console's interface
    std::condition_variable line_wake;  // a send waiting for the line ends at the close
    ~OutPort() { snd_midi_event_free(encoder); }
};

class AlsaDriver : public BufferedLayer {
  public:
    explicit AlsaDriver(MidiHandle first_handle) : next_handle_(first_handle) {
        // The library prints to stderr when there is no sequencer; that is a normal state here.
        snd_lib_error_set_handler(&SilentAlsa);
    }

    ~AlsaDriver() override {
        std::map<MidiHandle, std::shared_ptr<AlsaIn>> ins;
        std::map<MidiHandle, std::shared_ptr<OutPort>> outs;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            ins.swap(in_ports_);
            outs.swap(out_ports_);
        }
        for (auto& [h, p] : ins)
            Shut(*p);
        for (auto& [h, p] : outs)
            Shut(*p);
        StopReader();
        for (auto& p : stuck_)
            InputPort::Retire(std::move(p));
        if (seq_ != nullptr) snd_seq_close(seq_);
        if (wake_ >= 0) close(wake_);
    }

    unsigned InCount() override { return static_cast<unsigned>(List(true).size()); }
    unsigned OutCount() override { return static_cast<unsigned>(List(false).size()); }

    std::string InName(int index) override {
        auto list = List(true);
        if (index < 0 || index >= static_cast<int>(list.size())) return "";
        return list[index].name;
    }

    std::string OutName(int index) override {
        auto list = List(false);
        if (index == kMidiMapper) index = 0;  // the mapper is the first output device
        if (index < 0 || index >= static_cast<int>(list.size())) return "";
        return list[index].name;
    }

    void SetNextPortRole(const std::string& role) override {
        std::lock_guard<std::mutex> hold(mutex_);
        next_role_ = role;
    }

    MidiResult InOpen(MidiHandle* port, int index, MidiInCallback callback,
                      std::uintptr_t instance) override {
        if (port == nullptr) return kErrorInvalParam;
        auto list = List(true);
        if (index < 0 || index >= static_cast<int>(list.size())) return kErrorBadDevice;
        auto p = std::make_shared<AlsaIn>();
        p->device = list[index].addr;
        p->port = std::make_shared<InputPort>(callback, instance);
        p->seq_port = MakePort(SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE, "In");
        if (p->seq_port < 0) return kErrorGeneral;
        std::unique_lock<std::mutex> hold(mutex_);
        const MidiHandle h = next_handle_++;
        p->port->Begin(h);
        inputs_.Add(p->seq_port, p->port);
        const int err = snd_seq_connect_from(seq_, p->seq_port, p->device.client, p->device.port);
        if (err < 0) {
            hold.unlock();
            TraceAlsa("subscribing to " + list[index].name, err);
            Shut(*p);
            return kErrorAllocated;
        }
        in_ports_[h] = p;
        *port = h;
        return kNoError;
    }

    MidiResult InClose(MidiHandle port) override {
        std::shared_ptr<AlsaIn> p;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            auto it = in_ports_.find(port);
            if (it == in_ports_.end()) return kErrorInvalHandle;
            if (it->second->port->HasBuffers()) return kErrorStillPlaying;
            p = it->second;
            in_ports_.erase(it);
        }
        Shut(*p);
        return kNoError;
    }

    MidiResult OutOpen(MidiHandle* port, int index) override {
        if (port == nullptr) return kErrorInvalParam;
        auto list = List(false);
        if (index == kMidiMapper && !list.empty()) index = 0;
        if (index < 0 || index >= static_cast<int>(list.size())) return kErrorBadDevice;
        auto p = std::make_shared<OutPort>();
        p->device = list[index].addr;
        if (snd_midi_event_new(16, &p->encoder) < 0) return kErrorNoMem;
        std::string role;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            role = next_role_;
        }
        p->seq_port = MakePort(SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ, "Out");
        if (p->seq_port < 0) return kErrorGeneral;
        const int err = snd_seq_connect_to(seq_, p->seq_port, p->device.client, p->device.port);
        if (err < 0) {
            TraceAlsa("subscribing " + list[index].name, err);
            Shut(*p);
            return kErrorAllocated;
        }
        if (role == "console out") {
            const PaceJudgement j =
                JudgeSequencerPort(SequencerPort(seq_, p->device.client, p->device.port));
            if (j.paced) p->pace.emplace();
            Trace(PaceTraceLine(role, list[index].name, j));
        }
        std::lock_guard<std::mutex> hold(mutex_);
        const MidiHandle h = next_handle_++;
        out_ports_[h] = p;
        *port = h;
        return kNoError;
    }

    MidiResult OutClose(MidiHandle port) override {
        std::shared_ptr<OutPort> p;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            auto it = out_ports_.find(port);
            if (it == out_ports_.end()) return kErrorInvalHandle;
            p = it->second;
            out_ports_.erase(it);
        }
        Shut(*p);
        return kNoError;
    }

    // Told by the system's announcements, which the reader takes as they come. Without a
    // sequencer nothing can change here.
    DeviceNews TakeDeviceNews() override {
        if (!Connected()) return DeviceNews::kNone;
        return inputs_.TakeNews() ? DeviceNews::kChanged : DeviceNews::kNone;
    }

    // A port is alive while its subscription to the device's port stands: the sequencer drops
    // it when the device's port goes, and a device that left and came back between two looks
    // is not subscribed again until the port is opened again (which also restores the surface).
    bool PortAlive(MidiHandle port) override {
        snd_seq_addr_t ours{};
        snd_seq_addr_t device{};
        bool input = false;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (auto in = in_ports_.find(port); in != in_ports_.end()) {
                ours.port = static_cast<unsigned char>(in->second->seq_port);
                device = in->second->device;
                input = true;
            } else if (auto out = out_ports_.find(port); out != out_ports_.end()) {
                ours.port = static_cast<unsigned char>(out->second->seq_port);
                device = out->second->device;
            } else {
                return true;
            }
        }
        ours.client = static_cast<unsigned char>(own_client_);
        snd_seq_port_subscribe_t* sub = nullptr;
        snd_seq_port_subscribe_alloca(&sub);
        snd_seq_port_subscribe_set_sender(sub, input ? &device : &ours);
        snd_seq_port_subscribe_set_dest(sub, input ? &ours : &device);
        return snd_seq_get_port_subscription(seq_, sub) == 0;
    }

  private:
    bool Connected() {
        std::lock_guard<std::mutex> hold(connect_mutex_);
        return seq_ != nullptr;
    }

    // The client, made at the first listing and kept: a sequencer client costs nothing while
    // idle. Without a sequencer (containers without /dev/snd) there are simply no ALSA devices.
    bool Connect() {
        std::lock_guard<std::mutex> hold(connect_mutex_);
        if (tried_) return seq_ != nullptr;
        tried_ = true;
        snd_seq_t* seq = nullptr;
        if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return false;
        snd_seq_set_client_name(seq, kClientName);
        snd_seq_set_client_pool_input(seq, kInputPool);
        own_client_ = snd_seq_client_id(seq);
        // The system's announcements arrive on a port nobody else may subscribe to.
        announce_port_ = snd_seq_create_simple_port(
            seq, "announcements", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
            SND_SEQ_PORT_TYPE_APPLICATION);
        if (announce_port_ < 0 || snd_seq_connect_from(seq, announce_port_, SND_SEQ_CLIENT_SYSTEM,
                                                       SND_SEQ_PORT_SYSTEM_ANNOUNCE) < 0) {
            Trace(
                "MIDI driver: no announcements from the ALSA sequencer; devices that come "
                "and go are not noticed");
        }
        wake_ = eventfd(0, EFD_CLOEXEC);
        if (wake_ < 0) {
            snd_seq_close(seq);
            return false;
        }
        seq_ = seq;
        reader_ = std::thread([this] { Read(); });
        return true;
    }

    void StopReader() {
        if (!reader_.joinable()) return;
        stop_.store(true);
        const std::uint64_t one = 1;
        if (write(wake_, &one, sizeof one) < 0) {
        }
        reader_.join();
    }

    // The reader thread: it waits only in poll(), and for an input port's table a moment.
    void Read() {
        const int n = snd_seq_poll_descriptors_count(seq_, POLLIN);
        std::vector<pollfd> fds(static_cast<std::size_t>(n) + 1);
        snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(n), POLLIN);
        fds[static_cast<std::size_t>(n)] = pollfd{wake_, POLLIN, 0};
        while (!stop_.load()) {
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
                Trace(std::string("MIDI driver: waiting for the ALSA sequencer: ") +
                      std::strerror(errno));
                return;
            }
            for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
                if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                    Trace("MIDI driver: the ALSA sequencer failed; its input ends here");
                    return;
                }
            }
            for (;;) {
                snd_seq_event_t* ev = nullptr;
                const int r = snd_seq_event_input(seq_, &ev);
                if (r == -EAGAIN) break;
                if (r == -ENOSPC) {
                    // The sequencer dropped what it held for us: nothing after this may be
                    // joined to what came before, and an announcement may have gone with it.
                    inputs_.Overrun();
                    overruns_.fetch_add(1);
                    continue;
                }
                if (r < 0) {
                    TraceAlsa("reading the sequencer", r);
                    break;
                }
                if (ev != nullptr) inputs_.Handle(*ev);
            }
            ReportOverruns();
        }
    }

    // Once per wake-up, not per overrun: a flood overruns again and again.
    void ReportOverruns() {
        const std::size_t n = overruns_.exchange(0);
        if (n == 0) return;
        Trace("MIDI driver: the ALSA sequencer dropped input (" + std::to_string(n) +
              (n == 1 ? " overrun)" : " overruns)"));
    }

    // A port of our client for one of the bridge's ports, named for its role.
    int MakePort(unsigned caps, const char* direction) {
        if (!Connect()) return -1;
        std::string name;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            name = next_role_.empty() ? std::string(kClientName) + " " + direction : next_role_;
            next_role_.clear();
        }
        const int port = snd_seq_create_simple_port(
            seq_, name.c_str(), caps,
            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (port < 0) TraceAlsa("making port " + name, port);
        return port;
    }

    std::vector<Endpoint> List(bool inputs) {
        std::vector<Endpoint> out;
        if (!Connect()) return out;
        const unsigned wanted = inputs ? SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ
                                       : SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
        snd_seq_client_info_t* client = nullptr;
        snd_seq_port_info_t* port = nullptr;
        snd_seq_client_info_alloca(&client);
        snd_seq_port_info_alloca(&port);
        snd_seq_client_info_set_client(client, -1);
        while (snd_seq_query_next_client(seq_, client) >= 0) {
            const int id = snd_seq_client_info_get_client(client);
            snd_seq_port_info_set_client(port, id);
            snd_seq_port_info_set_port(port, -1);
            while (snd_seq_query_next_port(seq_, port) >= 0) {
                if (!IsDevicePort(id, own_client_, snd_seq_port_info_get_type(port),
                                  snd_seq_port_info_get_capability(port), wanted)) {
                    continue;
                }
                Endpoint e;
                e.addr = *snd_seq_port_info_get_addr(port);
                e.name = SequencerPortName(snd_seq_client_info_get_name(client),
                                           snd_seq_port_info_get_name(port), id,
                                           snd_seq_port_info_get_port(port));
                out.push_back(std::move(e));
            }
        }
        return out;
    }

    std::shared_ptr<InputPort> Input(MidiHandle port) override {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = in_ports_.find(port);
        return it == in_ports_.end() ? nullptr : it->second->port;
    }

    std::shared_ptr<OutPort> FindOut(MidiHandle port) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = out_ports_.find(port);
        return it == out_ports_.end() ? nullptr : it->second;
    }
    bool HasOutput(MidiHandle port) override { return FindOut(port) != nullptr; }

    MidiResult Send(MidiHandle port, const unsigned char* bytes, std::size_t n) override {
        auto p = FindOut(port);
        if (!p) return kErrorInvalHandle;
        std::unique_lock<std::mutex> hold(p->mutex);
        if (p->closed) return kErrorInvalHandle;
        snd_seq_event_t ev;
        if (!MessageToEvent(p->encoder, bytes, n, &ev)) return kErrorInvalParam;
        if (p->pace) {
            // The sender waits for the line, as on a slow cable; a stop does not wait (what is
            // left goes to the kernel's buffer as it is).
            WaitForLine(*p->pace, n, hold, p->line_wake,
                        [&] { return p->closed || Load(StopRequested) != 0; });
            if (p->closed) return kErrorInvalHandle;
        }
        snd_seq_ev_set_source(&ev, static_cast<unsigned char>(p->seq_port));
        // The client's write buffer is one for all ports.
        std::lock_guard<std::mutex> sending(send_mutex_);
        const int err = snd_seq_event_output_direct(seq_, &ev);
        if (err < 0) {
            TraceAlsa("sending", err);
            return kErrorGeneral;
        }
        if (p->pace) p->pace->Handed(n, LineClock::now());
        return kNoError;
    }

    // Stops callbacks for good and lets the port go. Our sequencer port goes first, with its
    // subscription, so nothing more is addressed to it; then the reader lets go of it (Remove
    // returns once the reader is not handling an event for it); only then the delivery thread
    // ends. A port whose delivery thread stays inside the core is kept, not freed.
    void Shut(AlsaIn& p) {
        if (p.seq_port >= 0) snd_seq_delete_simple_port(seq_, p.seq_port);
        inputs_.Remove(p.seq_port);
        if (!p.port->Shut()) {
            std::lock_guard<std::mutex> hold(mutex_);
            stuck_.push_back(p.port);
        }
    }

    void Shut(OutPort& p) {
        {
            // A send waiting for the line gives up; one in progress ends first.
            std::lock_guard<std::mutex> hold(p.mutex);
            p.closed = true;
        }
        p.line_wake.notify_all();
        std::lock_guard<std::mutex> hold(p.mutex);
        if (p.seq_port >= 0) snd_seq_delete_simple_port(seq_, p.seq_port);
    }

    std::mutex connect_mutex_;  // the client's making
    bool tried_ = false;
    snd_seq_t* seq_ = nullptr;  // set once, before the reader starts
    int own_client_ = -1;
    int announce_port_ = -1;
    int wake_ = -1;  // eventfd that ends the reader's wait
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> overruns_{0};
    std::thread reader_;
    SequencerInputs inputs_;
    std::mutex send_mutex_;

    std::mutex mutex_;  // the port tables, the next role
    std::map<MidiHandle, std::shared_ptr<AlsaIn>> in_ports_;
    std::map<MidiHandle, std::shared_ptr<OutPort>> out_ports_;
    std::vector<std::shared_ptr<InputPort>> stuck_;
    std::string next_role_;
    MidiHandle next_handle_;
};

}  // namespace

std::unique_ptr<MidiDriver> MakeAlsaDriver(MidiHandle first_handle) {
    return std::make_unique<AlsaDriver>(first_handle);
}

}  // namespace surfmix::midi
