// How far the core has got with the input a MIDI layer handed it, so that a layer running in a
// real-time cycle (JACK) can wait, bounded and without a lock, for the core's answer and send it
// in the same cycle.
//
// The translation counts each request it queues (posted) and each one the dispatcher has finished,
// its output handed to the driver (handled); input deliveries report each message they handed
// over. Every such step wakes a waiter, if there is one; without one it costs a few atomic
// operations.
#pragma once

#include <chrono>
#include <cstdint>

namespace surfmix::midi {

// The translation: one request queued; one request done with (its MIDI sent).
void NoteRequestPosted();
void NoteRequestHandled();
// Requests thrown away unhandled (the queue emptied by a reset): nothing to wait for any more.
void SettleCoreRequests();
std::uint64_t CoreRequestsPosted();
std::uint64_t CoreRequestsHandled();

// Any step of progress (a request handled, an input message delivered): wakes the waiter.
void NoteCoreProgress();

// The waiter, one real-time thread: take a mark, look at the counters, and wait for progress
// after the mark for at most `timeout`. Neither allocates nor takes a lock; on Linux the wait is
// a futex, elsewhere a yielding loop. False when the time ran out.
std::uint32_t CoreProgressMark();
bool WaitCoreProgress(std::uint32_t mark, std::chrono::nanoseconds timeout);

}  // namespace surfmix::midi
