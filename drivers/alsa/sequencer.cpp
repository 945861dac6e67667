/*
 * Translates between MIDI bytes and ALSA sequencer events, and hands received events to the input
 * ports. Outgoing bytes become an event that the caller still has to send. Incoming events are
 * sorted by type first: announcements only raise the atomic news flag and timing is discarded,
 * both without the lock; the rest are looked up by destination port and delivered under it. Each
 * entry owns a decoder, which lives from registration until removal or destruction.
 */
#include "drivers/alsa/sequencer.h"

#include <string>

namespace surfmix::midi {

std::string SequencerPortName(std::string_view client, std::string_view port, int client_id,
                              int port_id) {
    std::string name(client);
    name.append(":").append(port).append(" ");
    name.append(std::to_string(client_id)).append(":").append(std::to_string(port_id));
    return name;
}

bool IsDevicePort(int client_id, int own_client_id, unsigned type, unsigned caps, unsigned wanted) {
    if (client_id == SND_SEQ_CLIENT_SYSTEM || client_id == own_client_id) return false;
    constexpr unsigned kMidiKinds =
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SYNTH | SND_SEQ_PORT_TYPE_APPLICATION;
    if ((type & kMidiKinds) == 0) return false;
    if (caps & SND_SEQ_PORT_CAP_NO_EXPORT) return false;
    // Both bits must be present: with READ|SUBS_READ wanted, a port offering READ alone fails,
    // since the masked value is not the whole pair.
    return (caps & wanted) == wanted;
}

bool MessageToEvent(snd_midi_event_t* encoder, const unsigned char* bytes, std::size_t n,
                    snd_seq_event_t* ev) {
    if (bytes == nullptr || n == 0 || ev == nullptr) return false;
    snd_seq_ev_clear(ev);
    if (bytes[0] == 0xF0) {
        // Variable length: the event points at the bytes, so no encoder buffer bounds it.
        snd_seq_ev_set_sysex(ev, static_cast<unsigned>(n), const_cast<unsigned char*>(bytes));
    } else {
        if (encoder == nullptr) return false;
        // Clears a partial message or running status left by an earlier call, so these bytes are
        // read on their own.
        snd_midi_event_reset_encode(encoder);
        if (snd_midi_event_encode(encoder, bytes, static_cast<long>(n), ev) <= 0) return false;
        // A positive count only says that bytes were consumed: 90 3C without its velocity gets
        // this far, but leaves the type at NONE.
        if (ev->type == SND_SEQ_EVENT_NONE) return false;
    }
    snd_seq_ev_set_subs(ev);
    snd_seq_ev_set_direct(ev);
    return true;
}

SequencerInputs::~SequencerInputs() {
    for (auto& [n, e] : ports_)
        snd_midi_event_free(e.decoder);
}

bool SequencerInputs::Add(int seq_port, std::shared_ptr<InputPort> port) {
    snd_midi_event_t* decoder = nullptr;
    if (port == nullptr || snd_midi_event_new(64, &decoder) < 0) return false;
    // Every message whole, with its status byte: the SysEx rule and the core read no running
    // status.
    snd_midi_event_no_status(decoder, 1);
    std::lock_guard<std::mutex> hold(mutex_);
    auto [it, added] = ports_.try_emplace(seq_port, Entry{std::move(port), decoder});
    // The number was taken: the earlier entry stays as it was, and the new decoder, which no entry
    // owns, is freed here.
    if (!added) snd_midi_event_free(decoder);
    return added;
}

void SequencerInputs::Remove(int seq_port) {
    snd_midi_event_t* decoder = nullptr;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = ports_.find(seq_port);
        if (it == ports_.end()) return;
        decoder = it->second.decoder;
        ports_.erase(it);
    }
    // Freeing outside the lock is sound because Handle uses a decoder only while holding the
    // mutex, and the erased entry can no longer be found.
    snd_midi_event_free(decoder);
}

SequencerInputs::Outcome SequencerInputs::Handle(const snd_seq_event_t& ev) {
    switch (ev.type) {
        case SND_SEQ_EVENT_CLIENT_START:
        case SND_SEQ_EVENT_CLIENT_EXIT:
        case SND_SEQ_EVENT_CLIENT_CHANGE:
        case SND_SEQ_EVENT_PORT_START:
        case SND_SEQ_EVENT_PORT_EXIT:
        case SND_SEQ_EVENT_PORT_CHANGE:
        case SND_SEQ_EVENT_PORT_SUBSCRIBED:
        case SND_SEQ_EVENT_PORT_UNSUBSCRIBED:
            news_.store(true);
            return Outcome::kNews;
        // Timing and keep-alive bytes mean nothing to the bridge and would only crowd the ring.
        case SND_SEQ_EVENT_QFRAME:
        case SND_SEQ_EVENT_CLOCK:
        case SND_SEQ_EVENT_TICK:
        case SND_SEQ_EVENT_SENSING:
            return Outcome::kIgnored;
        default:
            break;
    }
    // Held through Receive, which makes Remove wait for a delivery in progress. Receive must
    // therefore not lead back into Add or Remove on this thread.
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = ports_.find(ev.dest.port);
    if (it == ports_.end()) return Outcome::kDropped;
    InputPort& port = *it->second.port;
    if (ev.type == SND_SEQ_EVENT_SYSEX) {
        const auto* bytes = static_cast<const std::uint8_t*>(ev.data.ext.ptr);
        if (bytes == nullptr || ev.data.ext.len == 0) return Outcome::kIgnored;
        return port.Receive(bytes, ev.data.ext.len) ? Outcome::kQueued : Outcome::kDropped;
    }
    unsigned char bytes[16];
    snd_midi_event_reset_decode(it->second.decoder);
    const long n = snd_midi_event_decode(it->second.decoder, bytes, sizeof bytes, &ev);
    if (n <= 0) return Outcome::kIgnored;  // not a MIDI message (our own queue's events)
    return port.Receive(bytes, static_cast<std::size_t>(n)) ? Outcome::kQueued : Outcome::kDropped;
}

void SequencerInputs::Overrun() {
    news_.store(true);
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& [n, e] : ports_)
        e.port->MarkGap();
}

}  // namespace surfmix::midi
