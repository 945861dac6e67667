// The MIDI device layer on Linux: RtMidi over the ALSA sequencer and JACK. Devices of both are
// listed in one index space (ALSA first); names are the ones those APIs give ("client:port ...").
// The layer supplies what the core expects from the system's MIDI driver: input held back until
// started, SysEx delivered in queued buffers and handed back as long data, queued buffers returned
// empty on reset, and no callback running once a port is stopped or closed.
#include <RtMidi.h>
#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/trace.h"
#include "midi/device_platform.h"

namespace surfmix::midi {
namespace {

constexpr char kClientName[] = "Surfmix";
constexpr auto kCallbackDrainLimit = std::chrono::milliseconds(1000);

void SilentAlsa(const char*, int, const char*, int, const char*, ...) {}
void SilentJack(const char*) {}

void SetFlags(MidiHeader* h, std::uint32_t set, std::uint32_t clear) {
    std::atomic_ref<std::uint32_t> flags(h->dwFlags);
    std::uint32_t v = flags.load();
    while (!flags.compare_exchange_weak(v, (v | set) & ~clear)) {
    }
}

std::uint32_t Flags(MidiHeader* h) {
    return std::atomic_ref<std::uint32_t>(h->dwFlags).load();
}

size_t ShortLength(std::uint8_t status) {
    switch (status & 0xF0) {
        case 0xC0:
        case 0xD0:
            return 2;
        case 0xF0:
            return status == 0xF2 ? 3 : (status == 0xF1 || status == 0xF3) ? 2 : 1;
        default:
            return 3;
    }
}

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
    std::chrono::steady_clock::time_point started_at;

    std::mutex mutex;  // buffers
    std::deque<MidiHeader*> buffers;
    std::atomic<bool> started{false};
    std::atomic<bool> closing{false};
    std::atomic<int> in_flight{0};
    std::atomic<std::size_t> dropped{0};
    // Last, so it goes first: its input thread ends before the state it calls into.
    std::unique_ptr<RtMidiIn> midi;

    // Bounded: a callback stuck behind a lock the closer holds must not hang the closer.
    bool WaitForCallbacks() {
        auto until = std::chrono::steady_clock::now() + kCallbackDrainLimit;
        while (in_flight.load() != 0) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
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
                p.dropped++;  // no buffer queued: the rest of the message is lost
                return;
            }
            header = p.buffers.front();
            p.buffers.pop_front();
            size_t n = std::min<size_t>(header->dwBufferLength, bytes.size() - offset);
            if (n > 0) std::memcpy(header->lpData, bytes.data() + offset, n);
            header->dwBytesRecorded = static_cast<std::uint32_t>(n);
            offset += n;
            SetFlags(header, kHeaderDone, kHeaderInQueue);
        }
        p.callback(p.handle, kMimLongData, p.instance, reinterpret_cast<std::uintptr_t>(header),
                   stamp);
    } while (offset < bytes.size());
}

void OnInput(double, std::vector<unsigned char>* message, void* user) {
    InPort& p = *static_cast<InPort*>(user);
    p.in_flight.fetch_add(1);
    if (!p.closing.load() && p.started.load() && message != nullptr && !message->empty() &&
        p.callback != nullptr) {
        auto stamp =
            static_cast<std::uintptr_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - p.started_at)
                                            .count());
        if ((*message)[0] == 0xF0) {
            DeliverSysEx(p, *message, stamp);
        } else {
            p.callback(p.handle, kMimData, p.instance, Pack(*message), stamp);
        }
    }
    p.in_flight.fetch_sub(1);
}

class RtMidiDriver : public MidiDriver {
  public:
    RtMidiDriver() {
        // Both libraries print to stderr when their server or device is missing; that is a
        // normal state here, and failures reach the trace through the error callbacks.
        snd_lib_error_set_handler(&SilentAlsa);
        jack_set_error_function(&SilentJack);
        jack_set_info_function(&SilentJack);
        for (int i = 0; i < 2; ++i) {
            // RtMidi reports a missing sequencer on stderr before it throws: ask first.
            if (kApis[i] == RtMidi::LINUX_ALSA && !AlsaAvailable()) continue;
            probe_in_[i] = MakeMidi<RtMidiIn>(kApis[i], &probe_errors_);
            probe_out_[i] = MakeMidi<RtMidiOut>(kApis[i], &probe_errors_);
        }
    }

    ~RtMidiDriver() override {
        std::map<MidiHandle, std::shared_ptr<InPort>> ins;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            ins.swap(in_ports_);
            out_ports_.clear();
        }
        for (auto& [h, p] : ins)
            Shut(p);
        for (auto& p : stuck_) {
            // Still inside a callback after the wait: leave it to the end of the process.
            new std::shared_ptr<InPort>(std::move(p));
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
            p->closing = true;
            return kErrorAllocated;
        }
        std::lock_guard<std::mutex> hold(mutex_);
        p->handle = next_handle_++;
        in_ports_[p->handle] = p;
        *port = p->handle;
        return kNoError;
    }

    MidiResult InStart(MidiHandle port) override {
        auto p = FindIn(port);
        if (!p) return kErrorInvalHandle;
        p->started_at = std::chrono::steady_clock::now();
        p->started = true;
        return kNoError;
    }

    MidiResult InStop(MidiHandle port) override {
        auto p = FindIn(port);
        if (!p) return kErrorInvalHandle;
        p->started = false;
        // A callback that began before the stop may still be handing a buffer over.
        p->WaitForCallbacks();
        return kNoError;
    }

    MidiResult InReset(MidiHandle port) override {
        auto p = FindIn(port);
        if (!p) return kErrorInvalHandle;
        p->started = false;
        p->WaitForCallbacks();
        std::deque<MidiHeader*> returned;
        {
            std::lock_guard<std::mutex> hold(p->mutex);
            returned.swap(p->buffers);
        }
        for (MidiHeader* h : returned) {
            h->dwBytesRecorded = 0;
            SetFlags(h, kHeaderDone, kHeaderInQueue);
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
        SetFlags(header, kHeaderPrepared, 0);
        return kNoError;
    }

    MidiResult InAddBuffer(MidiHandle port, MidiHeader* header) override {
        auto p = FindIn(port);
        if (!p) return kErrorInvalHandle;
        if (header == nullptr || header->lpData == nullptr) return kErrorInvalParam;
        if ((Flags(header) & kHeaderPrepared) == 0) return kErrorUnprepared;
        std::lock_guard<std::mutex> hold(p->mutex);
        if (Flags(header) & kHeaderInQueue) return kErrorStillPlaying;
        SetFlags(header, kHeaderInQueue, kHeaderDone);
        p->buffers.push_back(header);
        return kNoError;
    }

    MidiResult InUnprepareHeader(MidiHandle port, MidiHeader* header) override {
        if (!FindIn(port)) return kErrorInvalHandle;
        if (header == nullptr) return kErrorInvalParam;
        if (Flags(header) & kHeaderInQueue) return kErrorStillPlaying;
        SetFlags(header, 0, kHeaderPrepared);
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
        size_t n = ShortLength(message & 0xFF);
        for (size_t i = 0; i < n; ++i)
            bytes[i] = (message >> (8 * i)) & 0xFF;
        return Send(port, bytes, n);
    }

    MidiResult OutPrepareHeader(MidiHandle port, MidiHeader* header) override {
        if (!FindOut(port)) return kErrorInvalHandle;
        if (header == nullptr) return kErrorInvalParam;
        SetFlags(header, kHeaderPrepared, 0);
        return kNoError;
    }

    MidiResult OutLongMsg(MidiHandle port, MidiHeader* header) override {
        if (!FindOut(port)) return kErrorInvalHandle;
        if (header == nullptr || header->lpData == nullptr) return kErrorInvalParam;
        if ((Flags(header) & kHeaderPrepared) == 0) return kErrorUnprepared;
        if (Flags(header) & kHeaderInQueue) return kErrorStillPlaying;
        SetFlags(header, 0, kHeaderDone);
        MidiResult r = Send(port, reinterpret_cast<const unsigned char*>(header->lpData),
                            header->dwBufferLength);
        // Sent synchronously: the header is free again at once.
        SetFlags(header, kHeaderDone, 0);
        return r;
    }

    MidiResult OutUnprepareHeader(MidiHandle port, MidiHeader* header) override {
        if (!FindOut(port)) return kErrorInvalHandle;
        if (header == nullptr) return kErrorInvalParam;
        if (Flags(header) & kHeaderInQueue) return kErrorStillPlaying;
        SetFlags(header, 0, kHeaderPrepared);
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

    std::vector<Endpoint> List(bool inputs) {
        std::lock_guard<std::mutex> hold(probe_mutex_);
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

    // Stops callbacks for good and lets the port go. The RtMidi object is destroyed only once
    // no callback is inside the bridge, so its input thread can be joined without a deadlock.
    void Shut(const std::shared_ptr<InPort>& p) {
        p->started = false;
        p->closing = true;
        if (!p->WaitForCallbacks()) {
            std::lock_guard<std::mutex> hold(mutex_);
            stuck_.push_back(p);
            return;
        }
        try {
            p->midi->cancelCallback();
            p->midi->closePort();
        } catch (const std::exception& e) {
            Trace(std::string("MIDI driver: ") + e.what());
        }
        p->midi.reset();
    }

    std::mutex probe_mutex_;
    ErrorSink probe_errors_;
    std::unique_ptr<RtMidiIn> probe_in_[2];
    std::unique_ptr<RtMidiOut> probe_out_[2];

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
