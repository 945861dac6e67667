// One input port of a Linux MIDI layer (the ALSA sequencer, JACK): what the core
// expects of the system's MIDI driver, on top of the API's own input thread. Input is held back
// until started; SysEx is delivered in queued buffers and handed back as long data; queued
// buffers return empty on reset; no callback runs once the port is stopped or closed; and the
// SysEx rule (message_split.h) cuts what arrives into whole messages.
//
// The API's thread only copies what it receives into the port's ring (for JACK that thread is
// the server's real-time one); a delivery thread of the port calls the core (input_ring.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "drivers/callback_guard.h"
#include "drivers/input_ring.h"
#include "drivers/message_split.h"
#include "midi/device.h"

namespace surfmix::midi {

class InputPort {
  public:
    InputPort(MidiInCallback callback, std::uintptr_t instance)
        : callback_(callback), instance_(instance) {}
    InputPort(const InputPort&) = delete;
    InputPort& operator=(const InputPort&) = delete;

    // Takes its handle and starts the delivery thread.
    void Begin(MidiHandle handle);
    MidiHandle Handle() const { return handle_; }

    // The API's input thread: no lock, no allocation, no wait. One received piece (a JACK event,
    // an API message); true when it was queued for the core.
    bool Receive(const std::uint8_t* data, std::size_t n);
    // Input was lost before it reached us (the API said so): reported before the next piece.
    void MarkGap() { delivery_.MarkGap(); }
    // Pieces queued, and those the delivery thread has done with (see InputDelivery).
    std::uint64_t Queued() const { return delivery_.Pushed(); }
    std::uint64_t Delivered() const { return delivery_.Delivered(); }

    MidiResult Start();
    MidiResult Stop();
    MidiResult Reset();
    MidiResult AddBuffer(MidiHeader* header);
    bool HasBuffers();

    // Stops callbacks for good and ends the delivery thread; false when that thread stays inside
    // the core, and then the port must be kept (Retire).
    bool Shut();
    // Lets go of a port whose Shut failed: waits once more, then leaves its thread running and
    // keeps the port to the end of the process.
    static void Retire(std::shared_ptr<InputPort> port);

  private:
    void Deliver(const std::vector<unsigned char>& piece, std::uint32_t epoch, std::uint32_t stamp);
    void DeliverGap();
    void DeliverSysEx(const std::uint8_t* bytes, std::size_t n, std::uint32_t stamp);

    const MidiInCallback callback_;
    const std::uintptr_t instance_;
    MidiHandle handle_ = 0;
    std::atomic<std::int64_t> started_at_{0};  // steady clock, ms

    std::mutex mutex_;  // buffers_
    std::deque<MidiHeader*> buffers_;
    std::atomic<bool> started_{false};
    // Counts the starts: input received before the latest start is not delivered after it.
    std::atomic<std::uint32_t> epoch_{0};
    std::uint32_t split_epoch_ = 0;  // delivery thread: the start split_ belongs to
    MessageSplitter split_;          // delivery thread only
    CallbackGuard guard_;            // the delivery thread's calls into the core
    InputDelivery delivery_;
};

}  // namespace surfmix::midi
