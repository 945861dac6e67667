// Received MIDI input on its way from a driver's input thread to a delivery thread of our own.
//
// On Linux the MIDI APIs call back on their own threads; with JACK that is the server's
// real-time process thread, which must never wait for the core (the core's callback can block
// for seconds while the dispatcher talks to the console, and every cycle the server gives up
// loses that cycle's MIDI). So that thread only copies the message into a ring, and a delivery
// thread per port calls the core, as a system MIDI driver calls back on a thread of its own.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "drivers/callback_guard.h"

namespace surfmix::midi {

// One writer, one reader, fixed slots allocated up front, so the writer neither blocks nor
// allocates. A message takes one slot; a SysEx longer than a slot takes consecutive slots,
// written whole or not at all. The default 16,384 slots hold over fifteen seconds of a saturated
// MIDI cable (about 1,040 three-byte messages a second), more than the longest console exchange
// (two attempts of 5 s) the core can be busy with.
class InputRing {
  public:
    static constexpr std::size_t kDefaultSlots = 16384;
    static constexpr std::size_t kSlotBytes = 21;

    // `slots` is a power of two.
    explicit InputRing(std::size_t slots = kDefaultSlots);

    // Writer only. False when the message does not fit whole. `after_gap`: input was lost just
    // before this message.
    bool Push(const unsigned char* data, std::size_t n, std::uint32_t epoch, std::uint32_t stamp,
              bool after_gap = false);
    // Reader only. Takes the oldest message; false when there is none.
    bool Pop(std::vector<unsigned char>& out, std::uint32_t& epoch, std::uint32_t& stamp,
             bool* after_gap = nullptr);
    // Reader only, for a real-time reader: the length of the oldest message (0 when there is
    // none), and taking it into `out` (at least that long) without allocating.
    std::size_t FrontLength() const;
    void PopInto(unsigned char* out);
    // Reader only: drops the oldest message.
    void Skip();
    bool Empty() const { return head_.load(std::memory_order_relaxed) == tail_.load(); }
    // Empty, for a third thread: whatever the reader did before its last take is seen too.
    bool Drained() const { return head_.load(std::memory_order_acquire) == tail_.load(); }

  private:
    struct Slot {
        std::uint32_t epoch;  // the start it was received under
        std::uint32_t stamp;  // ms since that start
        std::uint8_t length;
        bool more;       // the message goes on in the next slot
        bool after_gap;  // input was lost right before this message
        unsigned char bytes[kSlotBytes];
    };
    static_assert(sizeof(Slot) == 32);

    const std::size_t mask_;
    std::unique_ptr<Slot[]> slots_;
    std::atomic<std::uint64_t> head_{0};  // next to read; written by the reader
    std::atomic<std::uint64_t> tail_{0};  // next to write; written by the writer
};

// A wake-up a real-time thread can give: posting never blocks.
class Wakeup {
  public:
    Wakeup() { sem_init(&sem_, 0, 0); }
    ~Wakeup() { sem_destroy(&sem_); }
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    void Post() { sem_post(&sem_); }
    void Wait();

  private:
    sem_t sem_;
};

// A ring and the thread that empties it: the writer pushes, the thread hands each message to
// the handler in order, one at a time, and sleeps on the wake-up when the ring is empty. Input
// that finds the ring full is dropped, counted and traced by the delivery thread, and the gap it
// leaves is reported before the next message that gets through, so nothing received after it is
// joined to what came before (an NRPN sequence, a SysEx in pieces).
class InputDelivery {
  public:
    using Handler = std::function<void(const std::vector<unsigned char>& message,
                                       std::uint32_t epoch, std::uint32_t stamp)>;
    using GapHandler = std::function<void()>;

    explicit InputDelivery(std::size_t slots = InputRing::kDefaultSlots) : ring_(slots) {}
    // Ends a thread that is still running; one left stuck must be abandoned first.
    ~InputDelivery();
    InputDelivery(const InputDelivery&) = delete;
    InputDelivery& operator=(const InputDelivery&) = delete;

    // `on_gap` runs on the delivery thread just before the first message after lost input.
    void Start(Handler handler, GapHandler on_gap = nullptr);

    // The writer (a real-time thread): no lock, no allocation, no wait. False when the message
    // was dropped for a full ring.
    bool Push(const unsigned char* data, std::size_t n, std::uint32_t epoch, std::uint32_t stamp);

    // Every message pushed so far has been handled (or dropped): nothing waits in the ring and
    // the handler is not running. For a thread other than the writer and the delivery thread.
    bool Idle() const { return ring_.Drained() && !handling_.load(); }

    // Messages pushed (the writer's count) and handed over or discarded by the thread since the
    // start: once Delivered() reaches what Pushed() was, the core has had everything pushed
    // until then. Each one delivered is reported to NoteCoreProgress.
    std::uint64_t Pushed() const { return pushed_.load(); }
    std::uint64_t Delivered() const { return delivered_.load(); }

    // Counts a message lost on the way to the core; traced with the ring's own drops.
    void CountDrop() { dropped_.fetch_add(1); }
    // Input was lost before it reached us (the driver says so): the next message pushed comes
    // after a gap. Any thread; no lock, no wait.
    void MarkGap() { gap_.store(true); }
    std::size_t Dropped() const { return dropped_.load(); }

    // Ends the thread; messages still in the ring are not delivered. False, with the thread
    // left running, when the handler has not returned within `limit`; Stop can be tried again.
    bool Stop(std::chrono::milliseconds limit = kCallbackDrainLimit);
    // Lets a thread that stays stuck go on by itself. Whatever it touches must then be kept to
    // the end of the process (KeepToTheEnd), this object included.
    void Abandon();

    // Ends the thread once it has handed over everything in the ring, in order. False, with the
    // thread left running, when it has not ended within `limit`.
    bool Finish(std::chrono::milliseconds limit = kCallbackDrainLimit);
    // Lets the thread go on by itself, keeping `owner` (whatever the thread touches, this object
    // included) until the thread ends, then letting it go from the thread's last act: nothing is
    // kept beyond the stuck call. Owner is let go at once when the thread has ended already.
    void AbandonTo(std::shared_ptr<void> owner);

  private:
    void Run();

    InputRing ring_;
    Wakeup wakeup_;
    Handler handler_;
    GapHandler on_gap_;
    std::atomic<bool> gap_{false};  // lost input not yet reported with a message
    std::atomic<bool> stop_{false};
    std::atomic<bool> finish_{false};    // end once the ring is empty
    std::atomic<bool> sleeping_{false};  // the thread waits, or is about to
    std::atomic<bool> done_{false};      // the thread's last act
    std::atomic<bool> handling_{false};  // set before a take, cleared after its handler
    std::atomic<std::size_t> dropped_{0};
    std::atomic<std::uint64_t> pushed_{0};
    std::atomic<std::uint64_t> delivered_{0};
    std::mutex end_mutex_;          // done_ against keeper_
    std::shared_ptr<void> keeper_;  // let go by the thread's last act
    std::thread thread_;
};

}  // namespace surfmix::midi
