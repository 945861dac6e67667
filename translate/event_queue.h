// The one queue between the producers (MIDI input callback, console listener) and the dispatcher.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "drivers/core_progress.h"

namespace surfmix {

// One request for the dispatcher. Producers fill only their own fields; the rest stays zero.
struct ControlEvent {
    std::uint8_t FeedbackRequested = 0;
    std::int8_t FeedbackFader = 0;
    std::int16_t FeedbackValue = 0;
    std::uint8_t CoarseRequested = 0;
    std::int8_t CoarseFader = 0;
    std::int16_t CoarseValue = 0;
    std::uint32_t ForwardMessage = 0;
    std::uint8_t MscRequested = 0;
    std::int16_t MscPage = 0;
    std::int8_t MscFader = 0;
    std::int16_t MscValue = 0;
    std::int16_t NewPage = 0;
    // A page + (1) or page - (-1) from the console, counted when handled from the page every
    // earlier record has led to, so that n presses move n pages.
    std::int8_t PageStep = 0;
    // A console level for executor FeedbackExecutor (index (page - 1) * 30 + executor - 1, as
    // FaderStore keeps it): the surface fader it lands on is worked out when the record is
    // handled, against the page shown then, and fills FeedbackFader and CoarseFader.
    std::uint8_t FeedbackByExecutor = 0;
    std::int16_t FeedbackExecutor = 0;
    // What the console level is to the hand, judged when it arrived (kEcho... below): the
    // answer to an older send of the hand never moves the motor.
    std::uint8_t FeedbackEcho = 0;
    // The surface came back (re-plugged): restore all 30 motor faders to where the show is.
    std::uint8_t SurfaceBack = 0;
    // The console link came back: forget which pages were seen, then set up the page this record
    // asks for (the one the console named) or else the current page.
    std::uint8_t LinkBack = 0;
};

inline constexpr std::uint8_t kEchoNone = 0;          // the console's own level
inline constexpr std::uint8_t kEchoOfLatestSend = 1;  // the answer to the hand's latest level
inline constexpr std::uint8_t kEchoOfOlderSend = 2;   // the answer to a level the hand has left

// Counting semaphore (maximum 2147483647) that can also be waited on with a time limit.
class CountingSemaphore {
  public:
    static constexpr std::int64_t kMax = 2147483647;
    void Release();
    void Acquire();
    // Returns false when the time ran out without a count.
    bool TryAcquireFor(int ms);
    // Takes every count without waiting; returns how many there were.
    std::int64_t Reset();

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::int64_t count_ = 0;
};

extern std::recursive_mutex QueueLock;
extern CountingSemaphore QueueSignal;
extern std::deque<ControlEvent> EventQueue;  // guarded by QueueLock

// Posting protocol: take QueueLock, append a zero-filled record, let `fill` set the producer's
// fields (and update shared state under the same hold), release QueueSignal, release QueueLock.
template <typename Fill>
void PostEvent(Fill&& fill) {
    std::lock_guard<std::recursive_mutex> hold(QueueLock);
    EventQueue.emplace_back();
    fill(EventQueue.back());
    midi::NoteRequestPosted();
    QueueSignal.Release();
}

// Draining protocol of the single consumer: wait for a count, take QueueLock, hand every queued
// record to `handle` front to back, release QueueLock; end after a drain that finds StopRequested
// (with one more drain for records that arrived just before the request).
template <typename Handle>
void DrainEvents(Handle&& handle);
// The same, with `batch` shown the whole queue under QueueLock at the start of each drain, and
// `handle` given each record with its position in that drain.
template <typename Batch, typename Handle>
void DrainEvents(Batch&& batch, Handle&& handle);
// The same, for a consumer that has work falling due without a record: `due` (called without
// QueueLock) says in how many ms (-1: none), and `timeout` runs under QueueLock when that time
// passes without a record. Without work due it sleeps until a record comes, as above.
template <typename Batch, typename Handle, typename Due, typename Timeout>
void DrainEvents(Batch&& batch, Handle&& handle, Due&& due, Timeout&& timeout);

// Empties the queue and the semaphore (tests between cases; start-up of a fresh run).
void ResetEventQueue();

}  // namespace surfmix

#include "core/state.h"

namespace surfmix {

template <typename Batch, typename Handle, typename Due, typename Timeout>
void DrainEvents(Batch&& batch, Handle&& handle, Due&& due, Timeout&& timeout) {
    auto drain = [&] {
        std::lock_guard<std::recursive_mutex> hold(QueueLock);
        // Nothing joins the queue while this drain holds QueueLock.
        batch(static_cast<const std::deque<ControlEvent>&>(EventQueue));
        for (std::size_t position = 0; !EventQueue.empty(); ++position) {
            handle(EventQueue.front(), position);
            EventQueue.pop_front();
            // Its MIDI is with the driver: a layer waiting to answer in the same cycle may go on.
            midi::NoteRequestHandled();
        }
    };
    for (;;) {
        const int wait_ms = due();
        if (wait_ms < 0) {
            QueueSignal.Acquire();
        } else if (!QueueSignal.TryAcquireFor(wait_ms)) {
            std::lock_guard<std::recursive_mutex> hold(QueueLock);
            timeout();
            continue;
        }
        drain();
        if (Load(StopRequested) != 0) {
            // Records appended between that drain and the stop request were posted before
            // shutdown began: handle them too rather than lose a last fader move.
            drain();
            return;
        }
    }
}

template <typename Batch, typename Handle>
void DrainEvents(Batch&& batch, Handle&& handle) {
    DrainEvents(
        batch, handle, [] { return -1; }, [] {});
}

template <typename Handle>
void DrainEvents(Handle&& handle) {
    DrainEvents([](const std::deque<ControlEvent>&) {},
                [&](const ControlEvent& record, std::size_t) { handle(record); });
}

}  // namespace surfmix
