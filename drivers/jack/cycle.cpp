// The JACK layer's cycle: what the server's real-time thread does, and how the sender hands it
// output. Rules:
//
// Answers in the same cycle. The process callback queues each input event for its port's
// delivery thread (input_port.h), then waits, at most a quarter of the period and never on a
// lock, until the core has taken that input and handled the requests it made (core_progress.h).
// Then it writes whatever output the core has handed over into this cycle's buffers. What misses
// the wait goes out in the next cycle. A port paced as a DIN line gets each message at the
// moment of the cycle its line takes it, not all at the cycle's start. Output travels from the
// sender (the dispatcher) to the process thread through a lock-free ring per port; the process
// thread neither allocates nor takes a lock, and reaches a port only through its slot: whoever
// takes a port out of its slot waits for the cycles that may still see it (WaitCycle).
//
// Where a message is dropped or a send fails, each marked "Dropped:" below: a send while the
// client is away (no error: its ports lead nowhere), a send to a port that closed while it
// waited for its line, a send whose ring stays full (an error), a message too long for any cycle
// (counted on its port), what a closing port's ring still holds; input that finds its port's
// ring full is the input port's to drop, which marks the gap (input_port.h).
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/state.h"
#include "core/trace.h"
#include "drivers/callback_guard.h"
#include "drivers/core_progress.h"
#include "drivers/jack/jack_driver.h"

namespace surfmix::midi {
namespace {

// PipeWire's JACK loses a whole cycle's MIDI on a port whose buffer holds more events than its
// graph carries, which a full buffer of short messages does; the rest waits for the next cycle.
// Far above what any MIDI device or console takes in a cycle.
constexpr std::size_t kMaxOutEventsPerCycle = 256;
// A sender that finds its port's ring full (the server stopped taking output) waits this long.
constexpr auto kOutFullWait = std::chrono::milliseconds(200);

}  // namespace

// After a port left its slot: waits until no cycle that may still see it is running.
void JackDriver::WaitCycle() {
    const std::uint64_t begun = cycles_begun_.load();
    if (begun == cycles_ended_.load()) return;  // none running now
    if (!WaitBounded([&] { return cycles_ended_.load() >= begun; })) {
        Trace("MIDI driver: a JACK cycle did not end in time");
    }
}

// Waits until a cycle that began after this call has ended (none runs once the server is
// gone).
void JackDriver::WaitNextCycle() {
    const std::uint64_t begun = cycles_begun_.load();
    if (shut_down_.load() || !active_) return;
    if (!WaitBounded([&] { return cycles_ended_.load() > begun; })) {
        Trace("MIDI driver: a JACK cycle did not end in time");
    }
}

MidiResult JackDriver::Send(MidiHandle port, const unsigned char* bytes, std::size_t n) {
    auto p = FindOut(port);
    if (!p) return kErrorInvalHandle;
    if (n == 0) return kNoError;
    // Dropped: while the client is away its ports lead nowhere, as an unconnected port's do.
    if (away_now_.load()) return DropSend(Drop::kHeldPort);
    std::unique_lock<std::mutex> hold(p->mutex);
    if (p->pace) {
        // The sender waits for the line, as on a slow cable, and for the cycles to take what
        // it handed before (a graph that stalls a moment holds the sender, not old levels);
        // a stop does not wait.
        auto give_up = [&] {
            return p->closing.load() || away_now_.load() || Load(StopRequested) != 0;
        };
        for (;;) {
            WaitForLine(*p->pace, n, hold, p->line_wake, give_up);
            // The ring holds the burst and what the line takes in one cycle: given only the
            // burst, a long period (PipeWire's 1024 frames) carries less than the line while
            // no send waits long enough for the core to merge levels, and every level of the
            // hand goes out, seconds late. Not connected yet after the client's return: the
            // ring keeps what it is given until it is, as for any output.
            const std::size_t most =
                p->pace->Burst() +
                static_cast<std::size_t>(period_ns_.load() / p->pace->ByteTime().count());
            if (give_up() || p->unlinked.load() || p->queued_bytes.load() + n <= most) {
                break;
            }
            // The process thread notifies nobody: looked at every millisecond.
            p->line_wake.wait_for(hold, std::chrono::milliseconds(1));
        }
        // Dropped: the port closed while the send waited for its line.
        if (p->closing.load()) return DropSend(Drop::kNoPort);
    }
    const auto until = std::chrono::steady_clock::now() + kOutFullWait;
    p->queued_bytes.fetch_add(n);
    while (!p->ring.Push(bytes, n, 0, 0)) {
        const bool away = away_now_.load();
        if (away || shut_down_.load() || std::chrono::steady_clock::now() > until) {
            p->queued_bytes.fetch_sub(n);
            // Dropped: the client went away while the ring was full (no error, as above), or
            // the server takes no output (the send fails).
            if (away) return DropSend(Drop::kHeldPort);
            Trace("MIDI driver: JACK takes no output; a message was dropped");
            return DropSend(Drop::kFullRing, kErrorNotReady);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (p->pace) p->pace->Handed(n, LineClock::now());
    return kNoError;
}

int JackDriver::OnBufferSize(jack_nframes_t frames, void* self) {
    auto* d = static_cast<JackDriver*>(self);
    const jack_nframes_t rate = std::max<jack_nframes_t>(1, jack_get_sample_rate(d->client_));
    // A quarter of the period: the longest the cycle waits for the core's answer.
    d->answer_wait_ns_.store(static_cast<std::int64_t>(frames) * 250000000 / rate);
    d->period_ns_.store(static_cast<std::int64_t>(frames) * 1000000000 / rate);
    d->frame_ns_.store(std::max<std::int64_t>(1, 1000000000 / rate));
    return 0;
}

// A cycle overran: the server may have lost MIDI on its way to us. Reported to each input
// by the next cycle, which alone may touch the ports.
int JackDriver::OnXRun(void* self) {
    static_cast<JackDriver*>(self)->xrun_.store(true);
    return 0;
}

// The server's real-time thread, once per cycle.
int JackDriver::Process(jack_nframes_t frames, void* self) {
    auto* d = static_cast<JackDriver*>(self);
    d->cycles_begun_.fetch_add(1);
    d->Cycle(frames);
    d->cycles_ended_.fetch_add(1);
    return 0;
}

void JackDriver::Cycle(jack_nframes_t frames) {
    // 1. Input to the delivery threads, after a gap when the server lost a cycle's MIDI.
    const bool after_xrun = xrun_.load(std::memory_order_relaxed) && xrun_.exchange(false);
    std::array<InputPort*, kJackMaxPorts> fed{};
    std::array<std::uint64_t, kJackMaxPorts> queued{};
    std::size_t n_fed = 0;
    jack_nframes_t last_frame = 0;
    for (auto& slot : ins_) {
        JackIn* in = slot.load();
        if (in == nullptr) continue;
        if (after_xrun) in->input->MarkGap();
        void* buffer = jack_port_get_buffer(in->port, frames);
        const jack_nframes_t events = jack_midi_get_event_count(buffer);
        bool any = false;
        for (jack_nframes_t i = 0; i < events; ++i) {
            jack_midi_event_t e;
            if (jack_midi_event_get(&e, buffer, i) != 0) continue;
            // Dropped, when the port's ring is full: the input port marks the gap.
            if (in->input->Receive(e.buffer, e.size)) {
                any = true;
                last_frame = std::max(last_frame, e.time);
            }
        }
        if (any) {
            fed[n_fed] = in->input.get();
            queued[n_fed++] = in->input->Queued();
        }
    }

    // 2. Wait, bounded, for the core to take it and answer.
    if (n_fed > 0) {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::nanoseconds(answer_wait_ns_.load());
        auto delivered = [&] {
            for (std::size_t i = 0; i < n_fed; ++i)
                if (fed[i]->Delivered() < queued[i]) return false;
            return true;
        };
        std::uint64_t posted = 0;
        bool have_posted = false;
        for (;;) {
            const std::uint32_t mark = CoreProgressMark();
            if (!have_posted && delivered()) {
                // Everything the input made the core ask for is counted by now.
                posted = CoreRequestsPosted();
                have_posted = true;
            }
            if (have_posted && CoreRequestsHandled() >= posted) break;
            if (!WaitCoreProgress(mark, until - std::chrono::steady_clock::now())) {
                if (std::chrono::steady_clock::now() >= until) break;
            }
        }
    }

    // 3. Output, as much as fits this cycle.
    for (auto& slot : outs_) {
        JackOut* out = slot.load();
        if (out == nullptr) continue;
        void* buffer = jack_port_get_buffer(out->port, frames);
        jack_midi_clear_buffer(buffer);
        // Dropped, when closing: what its ring still holds goes with the port. An unlinked
        // port's ring waits for its connection.
        if (out->closing.load() || out->unlinked.load()) continue;
        bool wrote = false;
        const bool paced = out->pace.has_value();
        const auto now = paced ? LineClock::now() : LineClock::time_point{};
        // After the input that brought it, unless paced: then where the line takes it.
        jack_nframes_t at_frame = paced ? 0 : last_frame;
        for (std::size_t events = 0; events < kMaxOutEventsPerCycle; ++events) {
            const std::size_t n = out->ring.FrontLength();
            if (n == 0) break;
            // A paced message goes at the moment of the cycle the line takes it: what the line
            // takes only after this cycle waits for the cycles to come.
            LineClock::duration wait{};
            if (paced) {
                wait = out->cycle_line.WaitBefore(n, now);
                const auto frame = static_cast<std::int64_t>(
                    std::chrono::nanoseconds(wait).count() / frame_ns_.load());
                if (frame >= static_cast<std::int64_t>(frames)) break;
                at_frame = std::max(at_frame, static_cast<jack_nframes_t>(frame));
            }
            if (n > jack_midi_max_event_size(buffer)) {
                if (wrote) break;  // the next cycle has room
                out->ring.Skip();  // Dropped: no cycle ever has room for it
                out->queued_bytes.fetch_sub(n);
                out->dropped.fetch_add(1);
                continue;
            }
            jack_midi_data_t* at = jack_midi_event_reserve(buffer, at_frame, n);
            if (at == nullptr) break;
            out->ring.PopInto(at);
            out->queued_bytes.fetch_sub(n);
            if (paced) out->cycle_line.Handed(n, now + wait);
            wrote = true;
        }
    }
}

}  // namespace surfmix::midi
