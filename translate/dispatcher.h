// The single consumer of the event queue and the only sender of MIDI.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "translate/event_queue.h"

namespace surfmix {

inline constexpr std::int32_t kPageInitTimeoutMs = 5000;

// Sends one text to the console's command line without waiting for a reply; non-zero when sent.
using ConsoleCommandSender = std::uint8_t (*)(const std::string& command, std::int32_t timeout_ms);
// Installed by the application once the console link exists; nullptr removes it. Without a sender
// a page initialisation counts as failed (the page is still marked visited).
void SetConsoleCommandSender(ConsoleCommandSender sender);

// The 30 lines that set executors 1..30 of a new page "At + 0".
std::string PageInitText();

// The page a record asks for, from the current page `from`: its NewPage, or one page on from
// `from` for a page + or -, within 1..999; 0 for none.
int RequestedPage(const ControlEvent& e, int from);

// True while feedback for motor fader `fader` at tick `now` falls inside the hold-off of the
// hand's last move of that fader (on the page it shows): as long as the console takes to answer
// (LearnedHoldOffMs). Every other fader follows the console at once. Dispatcher thread only.
bool FeedbackHeldOff(int fader, std::uint32_t now);

// Milliseconds from `now` until the first hold-off ends of a fader whose console level waits to
// be shown (at least 1), or -1 when none waits.
int HeldLevelsDueIn(std::uint32_t now);
// Each motor fader whose hold-off is over and whose console level was held back gets the latest
// one, unless it already stands there (where the hand left it, within the console's rounding);
// sent on the calling thread (the dispatcher's own wake-up only queues them).
void ShowHeldLevels(std::uint32_t now);

// Held by the dispatcher for each send (MIDI to either output, a page set-up to the console) and
// by whoever closes or reopens an output (the device watch, try-locked), so no send is in flight
// on a port that changes. Taken before QueueLock and ConsoleLock; never held by a producer.
extern std::recursive_mutex SendLock;

// Handles one record: forward, MSC SET, feedback, coarse message (a console level aimed first at
// the fader that shows its executor now), page change (for a link back after forgetting every
// page seen; a page + or - counted from CurrentPage now), surface back, in that order; then sends
// what it asked for on the calling thread (for a caller that is the only sender: tests).
void HandleEvent(const ControlEvent& event);

// Thread body. Each wake-up hands every queued record to the table of pending sends under
// QueueLock (translate/latest_wins.h), then sends from it one at a time under SendLock, taking
// in what was posted meanwhile before each next send, until it finds StopRequested (and then
// sends everything that waits).
void DispatcherThread(int unused);

// Once the dispatcher has ended and the inputs are closed: what still waits (records posted after
// its last take, console levels held back for a hold-off) is counted as dropped at shutdown, so
// the counts at exit balance (core/counts.h).
void CountWaitingAtStop();

// Called on the dispatcher thread with the number of records each wake-up or free line took in
// from the queue (none: not called); nullptr removes it (benchmarks).
using TakeInObserver = void (*)(std::size_t records);
void SetTakeInObserver(TakeInObserver observer);

// Back to the start: no hold-off, no levels held back, no sender (tests).
void ResetDispatcherState();

}  // namespace surfmix
