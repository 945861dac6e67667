// The ALSA sequencer's MIDI devices on Linux, through RtMidi; names are the ones it gives
// ("client:port client#:port#"). JACK has a layer of its own (jack/device_jack.cpp); device_linux.cpp
// joins the two into one index space.
//
// RtMidi calls back on its own input thread, which only queues what arrives on the port
// (input_port.h); a delivery thread of the port calls the core.
#include <RtMidi.h>
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/trace.h"
#include "drivers/buffered_layer.h"
#include "drivers/device_platform.h"
#include "drivers/input_port.h"

namespace surfmix::midi {
namespace {

constexpr char kClientName[] = "Surfmix";

void SilentAlsa(const char*, int, const char*, int, const char*, ...) {}

// Our own ports show up in the listings too (an output is also a source); they are not devices.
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
std::unique_ptr<Midi> MakeMidi(ErrorSink* sink) {
    try {
        auto m = std::make_unique<Midi>(RtMidi::LINUX_ALSA, kClientName);
        m->setErrorCallback(&ErrorSink::Report, sink);
        return m;
    } catch (const std::exception& e) {
        Trace(std::string("MIDI driver: ") + e.what());
        return nullptr;
    }
}

struct Endpoint {
    unsigned port = 0;  // RtMidi's port number
    std::string name;
};

struct AlsaIn {
    std::shared_ptr<InputPort> port;
    ErrorSink errors;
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

}  // namespace

// On RtMidi's input thread: queue it, nothing more.
void OnAlsaInput(double, std::vector<unsigned char>* message, void* user) {
    if (message == nullptr || user == nullptr) return;
    static_cast<InputPort*>(user)->Receive(message->data(), message->size());
}

namespace {

class AlsaDriver : public BufferedLayer {
  public:
    explicit AlsaDriver(MidiHandle first_handle) : next_handle_(first_handle) {
        // The library prints to stderr when there is no sequencer; that is a normal state here.
        snd_lib_error_set_handler(&SilentAlsa);
    }

    ~AlsaDriver() override {
        std::map<MidiHandle, std::shared_ptr<AlsaIn>> ins;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            ins.swap(in_ports_);
            out_ports_.clear();
        }
        for (auto& [h, p] : ins)
            Shut(*p);
        for (auto& p : stuck_)
            InputPort::Retire(std::move(p));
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
        auto p = std::make_shared<AlsaIn>();
        p->port = std::make_shared<InputPort>(callback, instance);
        p->midi = MakeMidi<RtMidiIn>(&p->errors);
        if (!p->midi) return kErrorGeneral;
        try {
            p->midi->ignoreTypes(false, true, true);  // SysEx in; clock and active sensing out
            p->midi->setCallback(&OnAlsaInput, p->port.get());
            p->midi->openPort(list[index].port, std::string(kClientName) + " In");
        } catch (const std::exception& e) {
            Trace(std::string("MIDI driver: ") + e.what());
            p->errors.failed = true;
        }
        if (p->errors.failed || !p->midi->isPortOpen()) return kErrorAllocated;
        std::lock_guard<std::mutex> hold(mutex_);
        const MidiHandle h = next_handle_++;
        p->port->Begin(h);
        in_ports_[h] = p;
        opened_any_.store(true);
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
        p->midi = MakeMidi<RtMidiOut>(&p->errors);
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
        opened_any_.store(true);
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

    // RtMidi says nothing of ports coming and going: the names must be looked at. Without a
    // sequencer there is nothing to look at, and before a port was opened here none of ours can
    // be lost or come back here (a device returns under its own layer's name), so a bridge on
    // JACK alone never looks.
    DeviceNews TakeDeviceNews() override {
        if (!opened_any_.load()) return DeviceNews::kNone;
        std::lock_guard<std::mutex> hold(probe_mutex_);
        if (probes_made_ && probe_in_ == nullptr && probe_out_ == nullptr) return DeviceNews::kNone;
        return DeviceNews::kUnknown;
    }

  private:
    // Listed through probe objects made at the first listing and kept: ALSA sequencer clients
    // cost nothing while idle.
    std::vector<Endpoint> List(bool inputs) {
        std::lock_guard<std::mutex> hold(probe_mutex_);
        if (!probes_made_) {
            probes_made_ = true;
            // RtMidi reports a missing sequencer on stderr before it throws: ask first.
            if (AlsaAvailable()) {
                probe_in_ = MakeMidi<RtMidiIn>(&probe_errors_);
                probe_out_ = MakeMidi<RtMidiOut>(&probe_errors_);
            }
        }
        std::vector<Endpoint> out;
        RtMidi* probe =
            inputs ? static_cast<RtMidi*>(probe_in_.get()) : static_cast<RtMidi*>(probe_out_.get());
        if (probe == nullptr) return out;
        try {
            unsigned n = probe->getPortCount();
            for (unsigned port = 0; port < n; ++port) {
                std::string name = probe->getPortName(port);
                if (name.empty() || IsOwnPort(name)) continue;
                out.push_back(Endpoint{port, name});
            }
        } catch (const std::exception& e) {
            Trace(std::string("MIDI driver: ") + e.what());
        }
        return out;
    }

    std::shared_ptr<AlsaIn> FindIn(MidiHandle port) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = in_ports_.find(port);
        return it == in_ports_.end() ? nullptr : it->second;
    }

    std::shared_ptr<InputPort> Input(MidiHandle port) override {
        auto p = FindIn(port);
        return p ? p->port : nullptr;
    }
    bool HasOutput(MidiHandle port) override { return FindOut(port) != nullptr; }

    std::shared_ptr<OutPort> FindOut(MidiHandle port) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = out_ports_.find(port);
        return it == out_ports_.end() ? nullptr : it->second;
    }

    MidiResult Send(MidiHandle port, const unsigned char* bytes, std::size_t n) override {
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

    // Stops callbacks for good and lets the port go. Closing joins RtMidi's input thread, which
    // reads the callback and its user pointer unguarded: only then may they be cleared. That
    // thread never waits for the core, so its object can go at once; a port whose delivery
    // thread stays inside the core is kept, not freed.
    void Shut(AlsaIn& p) {
        try {
            p.midi->closePort();
            p.midi->cancelCallback();
        } catch (const std::exception& e) {
            Trace(std::string("MIDI driver: ") + e.what());
        }
        p.midi.reset();
        if (!p.port->Shut()) {
            std::lock_guard<std::mutex> hold(mutex_);
            stuck_.push_back(p.port);
        }
    }

    std::mutex probe_mutex_;  // the probes
    ErrorSink probe_errors_;
    std::unique_ptr<RtMidiIn> probe_in_;
    std::unique_ptr<RtMidiOut> probe_out_;
    bool probes_made_ = false;
    std::atomic<bool> opened_any_{false};  // a port was opened here once: its device may come back

    std::mutex mutex_;  // the port tables
    std::map<MidiHandle, std::shared_ptr<AlsaIn>> in_ports_;
    std::map<MidiHandle, std::shared_ptr<OutPort>> out_ports_;
    std::vector<std::shared_ptr<InputPort>> stuck_;
    MidiHandle next_handle_;
};

}  // namespace

std::unique_ptr<MidiDriver> MakeAlsaDriver(MidiHandle first_handle) {
    return std::make_unique<AlsaDriver>(first_handle);
}

}  // namespace surfmix::midi
