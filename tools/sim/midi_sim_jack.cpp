// The simulator's JACK transport (Linux): each device a JACK client with MIDI ports.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "tools/sim/midi_sim.h"

namespace surfmix::sim {
namespace {

// Every client of this process: what TransportLostCycles() reports.
std::atomic<unsigned> g_lost_cycles{0};

// Messages cross between JACK's process thread and ours through ring buffers of
// [length byte][bytes...] records (messages here are at most 255 bytes).
struct JackState {
    jack_client_t* client = nullptr;
    jack_port_t* source = nullptr;
    jack_port_t* sink = nullptr;
    jack_ringbuffer_t* outgoing = nullptr;
    jack_ringbuffer_t* incoming = nullptr;
    ReceiveHandler handler;
    std::thread reader;
    std::atomic<bool> stop{false};
    std::mutex send_mutex;

    static int OnXRun(void*) {
        g_lost_cycles.fetch_add(1);
        return 0;
    }

    // A cycle this client was not run in loses what its ports carried then; one it was run in
    // twice was run late once, reading or writing buffers the next cycle had taken over. Not
    // every server says so through the overrun callback (PipeWire's seldom does), so any break
    // in the cycles' frame times counts too.
    jack_nframes_t next_frame = 0;
    bool ran = false;

    static int Process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackState*>(arg);
        const jack_nframes_t start = jack_last_frame_time(self->client);
        if (self->ran && start != self->next_frame) g_lost_cycles.fetch_add(1);
        self->ran = true;
        self->next_frame = start + frames;
        if (self->source != nullptr) self->Write(frames);
        if (self->sink != nullptr) self->ReadEvents(frames);
        return 0;
    }

    void Write(jack_nframes_t frames) {
        JackState* self = this;
        void* out = jack_port_get_buffer(self->source, frames);
        // JACK requires this each cycle before events are written, even when there is nothing to
        // send.
        jack_midi_clear_buffer(out);
        std::uint8_t buf[256];
        // PipeWire's JACK loses a whole cycle's MIDI when a buffer holds more events than its
        // graph carries (a full buffer of short messages is too many), so at most this many a
        // cycle: far above what a MIDI device sends, and well inside what PipeWire carries.
        constexpr int kMaxEventsPerCycle = 256;
        int events = 0;
        while (events < kMaxEventsPerCycle && jack_ringbuffer_read_space(self->outgoing) >= 1) {
            std::uint8_t len = 0;
            jack_ringbuffer_peek(self->outgoing, reinterpret_cast<char*>(&len), 1);
            // Send writes the length and the bytes separately, so this thread can see a length
            // without its body. The length is therefore only peeked at: a 3-byte message stays
            // queued until 4 bytes are readable.
            if (jack_ringbuffer_read_space(self->outgoing) < 1u + len) break;
            // Keep what does not fit this cycle for the next one.
            if (jack_midi_max_event_size(out) < len) break;
            jack_ringbuffer_read_advance(self->outgoing, 1);
            jack_ringbuffer_read(self->outgoing, reinterpret_cast<char*>(buf), len);
            // All events get offset 0, the start of the cycle; JACK wants offsets that never
            // decrease, and equal ones keep the queue's order.
            jack_midi_event_write(out, 0, buf, len);
            ++events;
        }
    }

    void ReadEvents(jack_nframes_t frames) {
        JackState* self = this;
        void* in = jack_port_get_buffer(self->sink, frames);
        jack_nframes_t n = jack_midi_get_event_count(in);
        // Stamped in the cycle that brought them, not when the reading thread gets to them: on
        // a busy machine that thread runs late and would bunch what came cycles apart. Each at
        // its own moment of the cycle: a sender may spread a cycle's messages over it.
        const std::int64_t cycle_at = Clock::now().time_since_epoch().count();
        const std::int64_t frame_ns =
            1000000000 / std::max<jack_nframes_t>(1, jack_get_sample_rate(self->client));
        for (jack_nframes_t i = 0; i < n; ++i) {
            jack_midi_event_t ev;
            if (jack_midi_event_get(&ev, in, i) != 0 || ev.size == 0 || ev.size > 255) continue;
            const std::int64_t at = cycle_at + static_cast<std::int64_t>(ev.time) * frame_ns;
            if (jack_ringbuffer_write_space(self->incoming) < sizeof at + 1 + ev.size) break;
            std::uint8_t len = static_cast<std::uint8_t>(ev.size);
            jack_ringbuffer_write(self->incoming, reinterpret_cast<const char*>(&at), sizeof at);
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
            std::int64_t at = 0;
            std::uint8_t len = 0;
            while (jack_ringbuffer_read_space(incoming) < sizeof at + 1)
                std::this_thread::yield();
            jack_ringbuffer_read(incoming, reinterpret_cast<char*>(&at), sizeof at);
            jack_ringbuffer_read(incoming, reinterpret_cast<char*>(&len), 1);
            while (jack_ringbuffer_read_space(incoming) < len)
                std::this_thread::yield();
            jack_ringbuffer_read(incoming, reinterpret_cast<char*>(buf), len);
            if (handler) handler(Bytes(buf, buf + len), Clock::time_point(Clock::duration(at)), 0);
        }
    }
};

class JackPorts : public MidiPorts {
  public:
    ~JackPorts() override { Close(); }

    bool Open(const std::string& client, const std::string& source_port,
              const std::string& sink_port, std::string* error) {
        jack_status_t status{};
        // The exact name is demanded because the bridge finds ports by name; without that option
        // JACK would rename a duplicate client and the open would still succeed.
        s_.client = jack_client_open(
            client.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName),
            &status);
        if (s_.client == nullptr) {
            if (error) *error = "no JACK server, or the client name '" + client + "' is taken";
            return false;
        }
        if (!source_port.empty()) {
            // Directions are JACK's: the source the bridge reads is an output port of this client,
            // and the sink is an input port.
            s_.source = jack_port_register(s_.client, source_port.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                           JackPortIsOutput, 0);
        }
        if (!sink_port.empty()) {
            s_.sink = jack_port_register(s_.client, sink_port.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                         JackPortIsInput, 0);
        }
        if ((!source_port.empty() && s_.source == nullptr) ||
            (!sink_port.empty() && s_.sink == nullptr)) {
            if (error) *error = "cannot register the JACK ports of '" + client + "'";
            Close();
            return false;
        }
        // Both buffers must exist before jack_activate, since Process uses them from the first
        // cycle. This one holds about 16,000 short messages of 4 bytes each, or 64 cycles at 256
        // events.
        s_.outgoing = jack_ringbuffer_create(1 << 16);
        s_.incoming = jack_ringbuffer_create(1 << 20);
        jack_set_process_callback(s_.client, &JackState::Process, &s_);
        jack_set_xrun_callback(s_.client, &JackState::OnXRun, &s_);
        s_.stop = false;
        s_.reader = std::thread([this] { s_.Read(); });
        if (jack_activate(s_.client) != 0) {
            if (error) *error = "cannot activate the JACK client '" + client + "'";
            Close();
            return false;
        }
        return true;
    }

    // The order matters: the client stops first so that Process no longer touches the buffers,
    // then the reader is joined, and only then are the buffers freed. A second call does nothing,
    // which matters because the destructor calls it again after a failed Open.
    void Close() {
        if (s_.client != nullptr) {
            jack_deactivate(s_.client);
            jack_client_close(s_.client);
            s_.client = nullptr;
        }
        s_.stop = true;
        if (s_.reader.joinable()) s_.reader.join();
        if (s_.outgoing) jack_ringbuffer_free(s_.outgoing);
        if (s_.incoming) jack_ringbuffer_free(s_.incoming);
        s_.outgoing = s_.incoming = nullptr;
    }

    // Returns once the message is queued, not once it is played. Empty messages and those over 255
    // bytes are ignored, as the length byte cannot carry them.
    void Send(const Bytes& message) override {
        if (s_.outgoing == nullptr || message.empty() || message.size() > 255) return;
        std::lock_guard<std::mutex> hold(s_.send_mutex);
        // Waits for Process to drain the buffer, with send_mutex held, so other senders queue
        // behind this one and records never interleave.
        while (jack_ringbuffer_write_space(s_.outgoing) < 1 + message.size()) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        std::uint8_t len = static_cast<std::uint8_t>(message.size());
        jack_ringbuffer_write(s_.outgoing, reinterpret_cast<char*>(&len), 1);
        jack_ringbuffer_write(s_.outgoing, reinterpret_cast<const char*>(message.data()),
                              message.size());
    }

    // JACK holds a pointer to this member, so the object must not move while its client is open;
    // OpenJackPorts keeps it on the heap.
    JackState s_;
};

}  // namespace

unsigned TransportLostCycles() {
    return g_lost_cycles.load();
}

std::unique_ptr<MidiPorts> OpenJackPorts(const std::string& client, const std::string& source_port,
                                         const std::string& sink_port, ReceiveHandler handler,
                                         std::string* error) {
    auto ports = std::make_unique<JackPorts>();
    ports->s_.handler = std::move(handler);  // before the client runs
    if (!ports->Open(client, source_port, sink_port, error)) return nullptr;
    return ports;
}

}  // namespace surfmix::sim
