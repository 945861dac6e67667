#include "tools/sim/midi_sim.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <cstring>
#include <thread>

namespace surfmix::sim {

// Messages cross between JACK's process thread and ours through ring buffers of
// [length byte][bytes...] records (messages here are at most 255 bytes).
struct JackMidiPorts::Impl {
    jack_client_t* client = nullptr;
    jack_port_t* source = nullptr;
    jack_port_t* sink = nullptr;
    jack_ringbuffer_t* outgoing = nullptr;
    jack_ringbuffer_t* incoming = nullptr;
    std::function<void(const Bytes&, Clock::time_point)> handler;
    std::thread reader;
    std::atomic<bool> stop{false};
    std::atomic<unsigned> xruns{0};
    std::mutex send_mutex;

    static int OnXRun(void* arg) {
        static_cast<Impl*>(arg)->xruns.fetch_add(1);
        return 0;
    }

    static int Process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<Impl*>(arg);
        if (self->source != nullptr) self->Write(frames);
        if (self->sink != nullptr) self->ReadEvents(frames);
        return 0;
    }

    void Write(jack_nframes_t frames) {
        Impl* self = this;
        void* out = jack_port_get_buffer(self->source, frames);
        jack_midi_clear_buffer(out);
        std::uint8_t buf[256];
        while (jack_ringbuffer_read_space(self->outgoing) >= 1) {
            std::uint8_t len = 0;
            jack_ringbuffer_peek(self->outgoing, reinterpret_cast<char*>(&len), 1);
            if (jack_ringbuffer_read_space(self->outgoing) < 1u + len) break;
            // Keep what does not fit this cycle for the next one.
            if (jack_midi_max_event_size(out) < len) break;
            jack_ringbuffer_read_advance(self->outgoing, 1);
            jack_ringbuffer_read(self->outgoing, reinterpret_cast<char*>(buf), len);
            jack_midi_event_write(out, 0, buf, len);
        }
    }

    void ReadEvents(jack_nframes_t frames) {
        Impl* self = this;
        void* in = jack_port_get_buffer(self->sink, frames);
        jack_nframes_t n = jack_midi_get_event_count(in);
        for (jack_nframes_t i = 0; i < n; ++i) {
            jack_midi_event_t ev;
            if (jack_midi_event_get(&ev, in, i) != 0 || ev.size == 0 || ev.size > 255) continue;
            if (jack_ringbuffer_write_space(self->incoming) < 1 + ev.size) break;
            std::uint8_t len = static_cast<std::uint8_t>(ev.size);
            jack_ringbuffer_write(self->incoming, reinterpret_cast<char*>(&len), 1);
            jack_ringbuffer_write(self->incoming, reinterpret_cast<char*>(ev.buffer), ev.size);
        }
    }

    void Read() {
        std::uint8_t buf[256];
        while (!stop.load()) {
            if (jack_ringbuffer_read_space(incoming) == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            std::uint8_t len = 0;
            jack_ringbuffer_read(incoming, reinterpret_cast<char*>(&len), 1);
            while (jack_ringbuffer_read_space(incoming) < len)
                std::this_thread::yield();
            jack_ringbuffer_read(incoming, reinterpret_cast<char*>(buf), len);
            auto now = Clock::now();
            if (handler) handler(Bytes(buf, buf + len), now);
        }
    }
};

JackMidiPorts::JackMidiPorts() : impl_(std::make_unique<Impl>()) {}
JackMidiPorts::~JackMidiPorts() {
    Close();
}

bool JackMidiPorts::Open(const std::string& client, const std::string& source_port,
                         const std::string& sink_port, std::string* error) {
    jack_status_t status{};
    impl_->client = jack_client_open(
        client.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
    if (impl_->client == nullptr) {
        if (error) *error = "no JACK server, or the client name '" + client + "' is taken";
        return false;
    }
    if (!source_port.empty()) {
        impl_->source = jack_port_register(impl_->client, source_port.c_str(),
                                           JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    }
    if (!sink_port.empty()) {
        impl_->sink = jack_port_register(impl_->client, sink_port.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                         JackPortIsInput, 0);
    }
    if ((!source_port.empty() && impl_->source == nullptr) ||
        (!sink_port.empty() && impl_->sink == nullptr)) {
        if (error) *error = "cannot register the JACK ports of '" + client + "'";
        Close();
        return false;
    }
    impl_->outgoing = jack_ringbuffer_create(1 << 16);
    impl_->incoming = jack_ringbuffer_create(1 << 20);
    jack_set_process_callback(impl_->client, &Impl::Process, impl_.get());
    jack_set_xrun_callback(impl_->client, &Impl::OnXRun, impl_.get());
    impl_->stop = false;
    impl_->reader = std::thread([this] { impl_->Read(); });
    if (jack_activate(impl_->client) != 0) {
        if (error) *error = "cannot activate the JACK client '" + client + "'";
        Close();
        return false;
    }
    return true;
}

void JackMidiPorts::Close() {
    if (impl_->client != nullptr) {
        jack_deactivate(impl_->client);
        jack_client_close(impl_->client);
        impl_->client = nullptr;
    }
    impl_->stop = true;
    if (impl_->reader.joinable()) impl_->reader.join();
    if (impl_->outgoing) jack_ringbuffer_free(impl_->outgoing);
    if (impl_->incoming) jack_ringbuffer_free(impl_->incoming);
    impl_->outgoing = impl_->incoming = nullptr;
}

void JackMidiPorts::Send(const Bytes& message) {
    if (impl_->outgoing == nullptr || message.empty() || message.size() > 255) return;
    std::lock_guard<std::mutex> hold(impl_->send_mutex);
    while (jack_ringbuffer_write_space(impl_->outgoing) < 1 + message.size()) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::uint8_t len = static_cast<std::uint8_t>(message.size());
    jack_ringbuffer_write(impl_->outgoing, reinterpret_cast<char*>(&len), 1);
    jack_ringbuffer_write(impl_->outgoing, reinterpret_cast<const char*>(message.data()),
                          message.size());
}

unsigned JackMidiPorts::XRuns() const {
    return impl_->xruns.load();
}

void JackMidiPorts::OnReceive(std::function<void(const Bytes&, Clock::time_point)> handler) {
    impl_->handler = std::move(handler);
}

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

bool ParseMscSet(const Bytes& m, int* control, int* value) {
    if (m.size() != 11 || m[0] != 0xF0 || m[1] != 0x7F || m[3] != 0x02 || m[5] != 0x06 ||
        m[10] != 0xF7) {
        return false;
    }
    *control = m[6];
    *value = (m[9] << 7) | (m[8] & 0x7F);
    return true;
}

Bytes MscSet(int control, int value) {
    return Bytes{0xF0,
                 0x7F,
                 0x7F,
                 0x02,
                 0x01,
                 0x06,
                 static_cast<std::uint8_t>(control & 0x7F),
                 0x01,
                 static_cast<std::uint8_t>(value & 0x7F),
                 static_cast<std::uint8_t>((value >> 7) & 0x7F),
                 0xF7};
}

std::array<Bytes, 4> FaderMove(int fader, int raw14, int channel) {
    std::uint8_t status = static_cast<std::uint8_t>(0xB0 | ((channel - 1) & 0x0F));
    return {Bytes{status, 99, 0}, Bytes{status, 98, static_cast<std::uint8_t>(fader & 0x7F)},
            Bytes{status, 6, static_cast<std::uint8_t>((raw14 >> 7) & 0x7F)},
            Bytes{status, 38, static_cast<std::uint8_t>(raw14 & 0x7F)}};
}

bool SurfaceSim::Open(const std::string& client, std::string* error) {
    ports_.OnReceive([this](const Bytes& m, Clock::time_point) {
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
    });
    return ports_.Open(client, client + " MIDI 1", client + " MIDI 1 in", error);
}

void SurfaceSim::MoveFader(int fader, int raw14) {
    for (const Bytes& m : FaderMove(fader, raw14))
        ports_.Send(m);
}

void SurfaceSim::PressButton(int note, int velocity) {
    ports_.Send(Bytes{0x90, static_cast<std::uint8_t>(note & 0x7F),
                      static_cast<std::uint8_t>(velocity & 0x7F)});
}

void SurfaceSim::TurnEncoder(int controller, int value) {
    ports_.Send(Bytes{0xBF, static_cast<std::uint8_t>(controller & 0x7F),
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
    motors_ = {};
}

bool SurfaceSim::WaitFor(std::function<bool(const std::array<Motor, 128>&)> predicate, int ms) {
    std::unique_lock<std::mutex> hold(mutex_);
    return cv_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return predicate(motors_); });
}

bool ConsoleMidiSim::Open(const std::string& source_client, const std::string& source_port,
                          const std::string& sink_client, const std::string& sink_port,
                          std::string* error) {
    sink_.OnReceive([this](const Bytes& m, Clock::time_point at) {
        int control = 0, value = 0;
        bool is_set = ParseMscSet(m, &control, &value);
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (is_set) {
                sets_.push_back(Received{control, value, at, m});
            } else if (!m.empty() && (m[0] & 0xE0) == 0x80) {
                notes_.push_back(m);
            }
        }
        cv_.notify_all();
        if (is_set && on_set) on_set(control, value);
        if (is_set && log) {
            log("MSC SET control " + std::to_string(control) + " = " + std::to_string(value));
        } else if (log && m.size() == 3 && (m[0] & 0xE0) == 0x80) {
            log(std::string((m[0] & 0xF0) == 0x90 ? "note on" : "note off") + " channel " +
                std::to_string((m[0] & 0x0F) + 1) + " note " + std::to_string(m[1]) + " velocity " +
                std::to_string(m[2]));
        }
    });
    return source_.Open(source_client, source_port, "", error) &&
           sink_.Open(sink_client, "", sink_port, error);
}

void ConsoleMidiSim::SendSet(int control, int value) {
    source_.Send(MscSet(control, value));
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

bool ConsoleMidiSim::WaitForSets(size_t count, int ms) {
    std::unique_lock<std::mutex> hold(mutex_);
    return cv_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return sets_.size() >= count; });
}

}  // namespace surfmix::sim
