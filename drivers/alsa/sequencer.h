// What the ALSA layer does with the sequencer's events and port listings, kept apart from the
// sequencer itself so that it runs (and is tested) where there is no sound device: port names,
// which ports are devices, MIDI bytes to and from sequencer events, and the routing of received
// events to the input ports, with the overruns and the device news among them.
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "drivers/input_port.h"

namespace surfmix::midi {

// A device port's name as operators know it from the sequencer's listings and as stored names
// hold it: "client:port client#:port#" ("BCF2000:BCF2000 MIDI 1 20:0"). Never cut.
std::string SequencerPortName(std::string_view client, std::string_view port, int client_id,
                              int port_id);

// Whether a port is a MIDI device the bridge may use in a direction: not the system's or our
// own, of a MIDI kind, and open to subscriptions that way (`wanted` is the pair of capability
// bits: READ|SUBS_READ for an input, WRITE|SUBS_WRITE for an output).
bool IsDevicePort(int client_id, int own_client_id, unsigned type, unsigned caps, unsigned wanted);

// One whole message as a sequencer event, sent directly to the port's subscribers. A SysEx
// points into `bytes`, which must outlive the event. False for bytes that make no event.
bool MessageToEvent(snd_midi_event_t* encoder, const unsigned char* bytes, std::size_t n,
                    snd_seq_event_t* ev);

// Received events to the input ports, by our sequencer port number. The sequencer's reader calls
// Handle for each event and Overrun when the sequencer dropped input; the main thread adds and
// removes ports. A port removed is no longer touched once Remove returns.
class SequencerInputs {
  public:
    SequencerInputs() = default;
    ~SequencerInputs();
    SequencerInputs(const SequencerInputs&) = delete;
    SequencerInputs& operator=(const SequencerInputs&) = delete;

    enum class Outcome {
        kQueued,   // MIDI for an input port, queued for the core
        kDropped,  // MIDI nobody takes now (no such port, not started, a full ring)
        kNews,     // a client or port came, went or changed, or a subscription did
        kIgnored,  // clock, active sensing and the like, or an event of no interest
    };

    bool Add(int seq_port, std::shared_ptr<InputPort> port);
    void Remove(int seq_port);
    Outcome Handle(const snd_seq_event_t& ev);
    // The sequencer lost input of this client (its queue overran): whatever each port receives
    // next comes after a gap. The kernel cleared the whole queue, the system's announcements
    // with it, so it is news too: a device may have come or gone unannounced.
    void Overrun();
    // A device came or went since the last call, or an announcement of it may have been lost.
    bool TakeNews() { return news_.exchange(false); }

  private:
    struct Entry {
        std::shared_ptr<InputPort> port;
        snd_midi_event_t* decoder = nullptr;
    };
    std::mutex mutex_;  // ports_; held by the reader for one event at most
    std::map<int, Entry> ports_;
    std::atomic<bool> news_{false};
};

}  // namespace surfmix::midi
