// The MIDI device layer on Linux: RtMidi over the ALSA sequencer and JACK. Devices of both are
// listed in one index space (ALSA first); names are the ones those APIs give ("client:port ...").
// The layer supplies what the core expects from the system's MIDI driver: input held back until
// started, SysEx delivered in queued buffers and handed back as long data, queued buffers returned
// empty on reset, and no callback running once a port is stopped or closed.
//
// The APIs call back on their own input threads; with JACK that is the server's real-time process
// thread, which must never wait for the core. So input only goes into a ring of the port, and a
// delivery thread per port calls the core (see input_ring.h). ALSA input takes the same road: one
// behaviour for both, at the price of one more thread hop.
#include <RtMidi.h>
#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/trace.h"
#include "midi/callback_guard.h"
#include "midi/device_platform.h"
#include "midi/input_ring.h"

namespace surfmix::midi {
namespace {

constexpr char kClientName[] = "Surfmix";
// Device listings need a client per API; on JACK each one runs in every server cycle, so they are
// let go after this long without a listing (the ports, once open, need none).
constexpr auto kProbeIdle = std::chrono::milliseconds(1000);

void SilentAlsa(const char*, int, const char*, int, const char*, ...) {}
void SilentJack(const char*) {}

// Our own ports show up in the listings too (a JACK or ALSA output is also a source); they are
// not devices.
bool IsOwnPort(const std::string& name) {
    constexpr size_t n = sizeof(kClientName) - 1;
    return name.compare(0, n, kClientName) == 0 && name.size() > n &&
           (name[n] == ':' || name[n] == '-');
}

// Errors of one RtMidi object: recorded instead of thrown, and traced.
struct ErrorSink {
    std::atomic<bool> failed{false};
    static void Report(RtMidiError::Type type, const std::string& text, void* user) {
        if (type != RtMidiError::WARNING && type != RtMidiError::DEBUG_WARNING) {
            static_cast<ErrorSink*>(user)->failed = true;
        }
        Trace("MIDI driver: " + text);
    }
};

template <typename Midi>
std::unique_ptr<Midi> MakeMidi(RtMidi::Api api, ErrorSink* sink) {
    try {
        auto m = std::make_unique<Midi>(api, kClientName);
        m->setErrorCallback(&ErrorSink::Report, sink);
        return m;
    } catch (const std::exception& e) {
        // ALSA without a sequencer device (containers) lands here: no ALSA devices.
        Trace(std::string("MIDI driver: ") + e.what());
        return nullptr;
    }
}

struct Endpoint {
    RtMidi::Api api = RtMidi::UNSPECIFIED;
    unsigned port = 0;  // the API's own port number
    std::string name;
};

struct InPort {
    MidiHandle handle = 0;
    MidiInCallback callback = nullptr;
    std::uintptr_t instance = 0;
    ErrorSink errors;
    std::atomic<std::int64_t> started_at{0};  // steady clock, ms

    std::mutex mutex;  // buffers
    std::deque<MidiHeader*> buffers;
    std::atomic<bool> started{false};
    // Counts the starts: input received before the latest start is not delivered after it.
    std::atomic<std::uint32_t> epoch{0};
    CallbackGuard guard;  // the delivery thread's calls into the core
    InputDelivery delivery;

    // Last, so it goes first: its input thread ends before the state it writes to.
    std::unique_ptr<RtMidiIn> midi;
};

struct OutPort {
    ErrorSink errors;
    std::unique_ptr<RtMidiOut> midi;
    std::mutex mutex;  // one sender at a time per port
};

// Without a sequencer device (containers without /dev/snd) there are simply no ALSA devices.
bool AlsaAvailable() {
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) return false;
    snd_seq_close(seq);
    return true;
}

std::uint32_t Pack(const std::vector<unsigned char>& m) {
    std::uint32_t packed = 0;
    for (size_t i = 0; i < m.size() && i < 3; ++i)
        packed |= std::uint32_t{m[i]} << (8 * i);
    return packed;
}

void DeliverSysEx(InPort& p, const std::vector<unsigned char>& bytes, std::uintptr_t stamp) {
    size_t offset = 0;
    do {
        MidiHeader* header = nullptr;
        {
            std::lock_guard<std::mutex> hold(p.mutex);
            if (!p.started) return;
            if (p.buffers.empty()) {
                p.delivery.CountDrop();  // no buffer queued: the rest of the message is lost
                return;
            }
            header = p.buffers.front();
            p.buffers.pop_front();
            size_t n = std::min<size_t>(header->dwBufferLength, bytes.size() - offset);
            if (n > 0) std::memcpy(header->lpData, bytes.data() + offset, n);
            header->dwBytesRecorded = static_cast<std::uint32_t>(n);
            offset += n;
            UpdateHeaderFlags(header, kHeaderDone, kHeaderInQueue);
        }
        p.callback(p.handle, kMimLongData, p.instance, reinterpret_cast<std::uintptr_t>(header),
                   stamp);
    } while (offset < bytes.size());
}

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// On the API's input thread (JACK's real-time thread): no lock, no allocation, no wait.
void OnInput(double, std::vector<unsigned char>* message, void* user) {
    InPort& p = *static_cast<InPort*>(user);
    if (message == nullptr || message->empty() || p.guard.Closed() || !p.started.load()) return;
    const auto stamp = static_cast<std::uint32_t>(NowMs() - p.started_at.load());
    p.delivery.Push(message->data(), message->size(), p.epoch.load(), stamp);
}

// On the port's delivery thread, for each message of the ring in turn. Messages still in the
// ring when the port stops, resets or closes are dropped, as input arriving at a stopped port is.
void Deliver(InPort& p, const std::vector<unsigned char>& message, std::uint32_t epoch,
             std::uint32_t stamp) {
    CallbackGuard::Pass pass(p.guard);
    if (!pass.Open() || !p.started.load() || epoch != p.epoch.load() || p.callback == nullptr) {
        return;
    }
    if (message[0] == 0xF0) {
        DeliverSysEx(p, message, stamp);
    } else {
        p.callback(p.handle, kMimData, p.instance, Pack(message), stamp);
    }
}

class RtMidiDriver : public MidiDriver {
  public:
    RtMidiDriver() {
        // Both libraries print to stderr when their server or device is missing; that is a
        // normal state here, and failures reach the trace through the error callbacks.
        snd_lib_error_set_handler(&SilentAlsa);
        jack_set_error_function(&SilentJack);
        jack_set_info_function(&SilentJack);
        probe_reaper_ = std::thread([this] { ReapProbes(); });
    }

    ~RtMidiDriver() override {
        {
            std::lock_guard<std::mutex> hold(probe_mutex_);
            quit_ = true;
        }
        probe_wake_.notify_all();
        probe_reaper_.join();
        ReleaseProbes();

        std::map<MidiHandle, std::shared_ptr<InPort>> ins;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            ins.swap(in_ports_);
            out_ports_.clear();
        }
        for (auto& [h, p] : ins)
            Shut(p);
        for (auto& p : stuck_) {
            if (p->delivery.Stop()) continue;
            // Still inside a callback after another wait: the thread keeps its port to the end
            // of the process rather than run into freed state.
            p->delivery.Abandon();
            KeepToTheEnd(std::move(p));
        }
    }

    unsigned InCount() override { return static_cast<unsigned>(List(true).size()); }
    unsigned OutCount() override { return static_cast<unsigned>(List(false).size()); }

    std::string InName(int index) override {
        auto list = List(true);
        if (index < 0 || index >= static_cast<int>(list.size())) return "";
        return list[index].name.substr(0, kDeviceNameLength - 1);
    }

    std::string OutName(int index) override {
        auto list = List(false);
        if (index == kMidiMapper) index = 0;  // the mapper is the first output device
        if (index < 0 || index >= static_cast<int>(list.size())) return "";
        return list[index].name.substr(0, kDeviceNameLength - 1);
    }

    MidiResult InOpen(MidiHandle* port, int index, MidiInCallback callback,
                      std::uintptr_t instance) override {
        if (port == nullptr) return kErrorInvalParam;
        auto list = List(true);
        if (index < 0 || index >= static_cast<int>(list.size())) return kErrorBadDevice;
        auto p = std::make_shared<InPort>();
        p->callback = callback;
        p->instance = instance;
        p->midi = MakeMidi<RtMidiIn>(list[index].api, &p->errors);
        if (!p->midi) return kErrorGeneral;
        try {
            p->midi->ignoreTypes(false, true, true);  // SysEx in; clock and active sensing out
            p->midi->setCallback(&OnInput, p.get());
            p->midi->openPort(list[index].port, std::string(kClientName) + " In");
        } catch (const std::exception& e) {
            Trace(std::string("MIDI driver: ") + e.what());
            p->errors.failed = true;
        }
        if (p->errors.failed || !p->midi->isPortOpen()) {
            p->guard.Close();
            return kErrorAllocated;
        }
        std::lock_guard<std::mutex> hold(mutex_);
        p->delivery.Start(
            [port = p.get()](const std::vector<unsigned char>& message, std::uint32_t epoch,
                             std::uint32_t stamp) { Deliver(*port, message, epoch, stamp); });
        p->handle = next_handle_++;
        in_ports_[p->handle] = p;
        *port = p->handle;
        return kNoError;
    }

    MidiResult InStart(MidiHandle port) override {
        auto p = FindIn(port);
        if (!p) return kErrorInvalHandle;
        p->started_at = NowMs();
        p->epoch.fetch_add(1);
        p->started = true;
        return kNoError;
    }

    MidiResult InStop(MidiHandle port) override {
        auto p = FindIn(port);
        if (!p) return kErrorInvalHandle;
        p->started = false;
        // A callback that began before the stop may still be handing a buffer over.
        p->guard.WaitIdle();
        return kNoError;
    }

    MidiResult InReset(MidiHandle port) override {
        auto p = FindIn(port);
        if (!p) return kErrorInvalHandle;
        p->started = false;
        p->guard.WaitIdle();
        std::deque<MidiHeader*> returned;
        {
            std::lock_guard<std::mutex> hold(p->mutex);
            returned.swap(p->buffers);
        }
        for (MidiHeader* h : returned) {
            h->dwBytesRecorded = 0;
            UpdateHeaderFlags(h, kHeaderDone, kHeaderInQueue);
        }
        // Every queued buffer comes back, empty, before the reset returns.
        for (MidiHeader* h : returned) {
            if (p->callback) {
                p->callback(port, kMimLongData, p->instance, reinterpret_cast<std::uintptr_t>(h),
                            0);
            }
        }
        return kNoError;
    }

    MidiResult InClose(MidiHandle port) override {
        std::shared_ptr<InPort> p;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            auto it = in_ports_.find(port);
            if (it == in_ports_.end()) return kErrorInvalHandle;
            {
                std::lock_guard<std::mutex> hold_port(it->second->mutex);
                if (!it->second->buffers.empty()) return kErrorStillPlaying;
            }
            p = it->second;
            in_ports_.erase(it);
        }
        Shut(p);
        return kNoError;
    }

    MidiResult InPrepareHeader(MidiHandle port, MidiHeader* header) override {
        if (!FindIn(port)) return kErrorInvalHandle;
        if (header == nullptr || header->lpData == nullptr) return kErrorInvalParam;
        UpdateHeaderFlags(header, kHeaderPrepared, 0);
        return kNoError;
    }

    MidiResult InAddBuffer(MidiHandle port, MidiHeader* header) override {
        auto p = FindIn(port);
        if (!p) return kErrorInvalHandle;
        if (header == nullptr || header->lpData == nullptr) return kErrorInvalParam;
        if ((HeaderFlags(header) & kHeaderPrepared) == 0) return kErrorUnprepared;
        std::lock_guard<std::mutex> hold(p->mutex);
        if (HeaderFlags(header) & kHeaderInQueue) return kErrorStillPlaying;
        UpdateHeaderFlags(header, kHeaderInQueue, kHeaderDone);
        p->buffers.push_back(header);
        return kNoError;
    }

    MidiResult InUnprepareHeader(MidiHandle port, MidiHeader* header) override {
        if (!FindIn(port)) return kErrorInvalHandle;
        if (header == nullptr) return kErrorInvalParam;
        if (HeaderFlags(header) & kHeaderInQueue) return kErrorStillPlaying;
        UpdateHeaderFlags(header, 0, kHeaderPrepared);
        return kNoError;
    }

    MidiResult OutOpen(MidiHandle* port, int index) override {
        if (port == nullptr) return kErrorInvalParam;
        auto list = List(false);
        if (index == kMidiMapper && !list.empty()) index = 0;
        if (index < 0 || index >= static_cast<int>(list.size())) return kErrorBadDevice;
        auto p = std::make_shared<OutPort>();
        p->midi = MakeMidi<RtMidiOut>(list[index].api, &p->errors);
        if (!p->midi) return kErrorGeneral;
        try {
            p->midi->openPort(list[index].port, std::string(kClientName) + " Out");
        } catch (const std::exception& e) {
            Trace(std::string("MIDI driver: ") + e.what());
            p->errors.failed = true;
        }
        if (p->errors.failed || !p->midi->isPortOpen()) return kErrorAllocated;
        std::lock_guard<std::mutex> hold(mutex_);
        MidiHandle h = next_handle_++;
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
        std::lock_guard<std::mutex> hold(p->mutex);  // a send in progress ends first
        p->midi.reset();
        return kNoError;
    }

    MidiResult OutShortMsg(MidiHandle port, std::uint32_t message) override {
        unsigned char bytes[3];
        size_t n = ShortMessageLength(message & 0xFF);
        for (size_t i = 0; i < n; ++i)
            bytes[i] = (message >> (8 * i)) & 0xFF;
        return Send(port, bytes, n);
    }

    MidiResult OutPrepareHeader(MidiHandle port, MidiHeader* header) override {
        if (!FindOut(port)) return kErrorInvalHandle;
        if (header == nullptr) return kErrorInvalParam;
        UpdateHeaderFlags(header, kHeaderPrepared, 0);
        return kNoError;
    }

    MidiResult OutLongMsg(MidiHandle port, MidiHeader* header) override {
        if (!FindOut(port)) return kErrorInvalHandle;
        if (header == nullptr || header->lpData == nullptr) return kErrorInvalParam;
        if ((HeaderFlags(header) & kHeaderPrepared) == 0) return kErrorUnprepared;
        if (HeaderFlags(header) & kHeaderInQueue) return kErrorStillPlaying;
        UpdateHeaderFlags(header, 0, kHeaderDone);
        MidiResult r = Send(port, reinterpret_cast<const unsigned char*>(header->lpData),
                            header->dwBufferLength);
        // Sent synchronously: the header is free again at once.
        UpdateHeaderFlags(header, kHeaderDone, 0);
        return r;
    }

    MidiResult OutUnprepareHeader(MidiHandle port, MidiHeader* header) override {
        if (!FindOut(port)) return kErrorInvalHandle;
        if (header == nullptr) return kErrorInvalParam;
        if (HeaderFlags(header) & kHeaderInQueue) return kErrorStillPlaying;
        UpdateHeaderFlags(header, 0, kHeaderPrepared);
        return kNoError;
    }

    std::string ErrorText(MidiResult code) override {
        switch (code) {
            case kNoError:
                return "The specified command was carried out.";
            case kErrorBadDevice:
                return "The specified device identifier is out of range.";
            case kErrorAllocated:
                return "The specified resource is already allocated.";
            case kErrorInvalHandle:
                return "The specified device handle is invalid.";
            case kErrorNoMem:
                return "Unable to allocate or lock memory.";
            case kErrorInvalParam:
                return "An invalid parameter was passed.";
            case kErrorUnprepared:
                return "The header has not been prepared.";
            case kErrorStillPlaying:
                return "Buffers are still queued.";
            case kErrorNotReady:
                return "The device is not ready.";
            default:
                return "Undetermined MIDI error " + std::to_string(code) + ".";
        }
    }

  private:
    static constexpr RtMidi::Api kApis[2] = {RtMidi::LINUX_ALSA, RtMidi::UNIX_JACK};

    // One index space, ALSA first; the same probes answer a whole run of queries, and go when
    // idle (see ReapProbes).
    std::vector<Endpoint> List(bool inputs) {
        std::lock_guard<std::mutex> hold(probe_mutex_);
        if (!probes_made_[inputs]) {
            for (int i = 0; i < 2; ++i) {
                // RtMidi reports a missing sequencer on stderr before it throws: ask first.
                if (kApis[i] == RtMidi::LINUX_ALSA && !AlsaAvailable()) continue;
                if (inputs) {
                    probe_in_[i] = MakeMidi<RtMidiIn>(kApis[i], &probe_errors_);
                } else {
                    probe_out_[i] = MakeMidi<RtMidiOut>(kApis[i], &probe_errors_);
                }
            }
            probes_made_[inputs] = true;
        }
        probe_last_use_ = std::chrono::steady_clock::now();
        probe_wake_.notify_all();
        std::vector<Endpoint> out;
        for (int i = 0; i < 2; ++i) {
            RtMidi* probe = inputs ? static_cast<RtMidi*>(probe_in_[i].get())
                                   : static_cast<RtMidi*>(probe_out_[i].get());
            if (probe == nullptr) continue;
            try {
                unsigned n = probe->getPortCount();
                for (unsigned port = 0; port < n; ++port) {
                    std::string name = probe->getPortName(port);
                    if (name.empty() || IsOwnPort(name)) continue;
                    out.push_back(Endpoint{kApis[i], port, name});
                }
            } catch (const std::exception& e) {
                Trace(std::string("MIDI driver: ") + e.what());
            }
        }
        return out;
    }

    // Lets the probes go once no listing has been asked for during kProbeIdle.
    void ReapProbes() {
        std::unique_lock<std::mutex> hold(probe_mutex_);
        while (!quit_) {
            if (!probes_made_[0] && !probes_made_[1]) {
                probe_wake_.wait(hold);
                continue;
            }
            const auto due = probe_last_use_ + kProbeIdle;
            if (std::chrono::steady_clock::now() < due) {
                probe_wake_.wait_until(hold, due);
                continue;
            }
            hold.unlock();
            ReleaseProbes(due);
            hold.lock();
        }
    }

    // Releases the probes; with `idle_due`, only when no listing has come since the reaper found
    // them idle at that time.
    void ReleaseProbes(std::chrono::steady_clock::time_point idle_due = {}) {
        std::unique_ptr<RtMidiIn> in[2];
        std::unique_ptr<RtMidiOut> out[2];
        {
            std::lock_guard<std::mutex> hold(probe_mutex_);
            if (idle_due != std::chrono::steady_clock::time_point{} &&
                probe_last_use_ + kProbeIdle > idle_due) {
                return;
            }
            for (int i = 0; i < 2; ++i) {
                in[i] = std::move(probe_in_[i]);
                out[i] = std::move(probe_out_[i]);
            }
            probes_made_[0] = probes_made_[1] = false;
        }
        // Closed outside the lock: closing a JACK client waits for the server.
    }

    std::shared_ptr<InPort> FindIn(MidiHandle port) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = in_ports_.find(port);
        return it == in_ports_.end() ? nullptr : it->second;
    }

    std::shared_ptr<OutPort> FindOut(MidiHandle port) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = out_ports_.find(port);
        return it == out_ports_.end() ? nullptr : it->second;
    }

    MidiResult Send(MidiHandle port, const unsigned char* bytes, size_t n) {
        auto p = FindOut(port);
        if (!p) return kErrorInvalHandle;
        std::lock_guard<std::mutex> hold(p->mutex);
        if (!p->midi) return kErrorInvalHandle;
        p->errors.failed = false;
        try {
            p->midi->sendMessage(bytes, n);
        } catch (const std::exception& e) {
            Trace(std::string("MIDI driver: ") + e.what());
            return kErrorGeneral;
        }
        return p->errors.failed ? kErrorGeneral : kNoError;
    }

    // Stops callbacks for good and lets the port go. The API's input thread never waits for the
    // core, so its RtMidi object can go at once; the delivery thread is waited for (bounded) and
    // a port whose thread stays inside the core is kept, not freed.
    void Shut(const std::shared_ptr<InPort>& p) {
        p->started = false;
        p->guard.Close();
        try {
            p->midi->cancelCallback();
            p->midi->closePort();
        } catch (const std::exception& e) {
            Trace(std::string("MIDI driver: ") + e.what());
        }
        p->midi.reset();
        if (!p->delivery.Stop()) {
            std::lock_guard<std::mutex> hold(mutex_);
            stuck_.push_back(p);
        }
    }

    std::mutex probe_mutex_;  // the probes and the fields below
    std::condition_variable probe_wake_;
    ErrorSink probe_errors_;
    std::unique_ptr<RtMidiIn> probe_in_[2];
    std::unique_ptr<RtMidiOut> probe_out_[2];
    bool probes_made_[2] = {false, false};  // [0] outputs, [1] inputs
    std::chrono::steady_clock::time_point probe_last_use_;
    bool quit_ = false;
    std::thread probe_reaper_;

    std::mutex mutex_;  // the port tables
    std::map<MidiHandle, std::shared_ptr<InPort>> in_ports_;
    std::map<MidiHandle, std::shared_ptr<OutPort>> out_ports_;
    std::vector<std::shared_ptr<InPort>> stuck_;
    MidiHandle next_handle_ = 0x5100;
};

}  // namespace

std::unique_ptr<MidiDriver> MakeRtMidiDriver() {
    return std::make_unique<RtMidiDriver>();
}

}  // namespace surfmix::midi
