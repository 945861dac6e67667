// The single consumer of the event queue and the only sender of MIDI.
#pragma once

#include <cstdint>
#include <string>

#include "translate/event_queue.h"
#include "translate/latest_wins.h"

namespace surfmix {

inline constexpr std::int32_t kPageInitTimeoutMs = 5000;

// Tick count of the last fader move, from which motor-fader feedback is held back for as long
// as the console takes to answer (LearnedHoldOffMs), and whether a move has set it yet.
// Dispatcher thread only (it runs under QueueLock).
extern std::uint32_t FeedbackHoldOffStart;
extern bool FeedbackHoldOffSet;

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

// True while feedback at tick `now` falls inside the hold-off of the last fader move.
bool FeedbackHeldOff(std::uint32_t now);

// Milliseconds from `now` until the hold-off ends while a console level held back by it waits
// to be shown (at least 1), or -1 when none waits.
int HeldLevelsDueIn(std::uint32_t now);
// Once the hold-off is over: each motor fader whose console level was held back gets the latest
// one, unless it already stands there (where the hand left it, within the console's rounding).
void ShowHeldLevels(std::uint32_t now);

// Handles one record: forward, MSC SET, feedback, coarse message (a console level aimed first at
// the fader that shows its executor now), page change (for a link back after forgetting every
// page seen; a page + or - counted from CurrentPage now), surface back, in that order.
void HandleEvent(const ControlEvent& event);
// The same inside a drain: an MSC SET or motor level that a newer record of the drain replaces
// is not sent while its output is behind (everything else of the record still happens).
void HandleEvent(const ControlEvent& event, Superseded superseded);

// Thread body: drains the queue after every wake-up until it finds StopRequested; within a
// drain, latest wins for an output that is behind.
void DispatcherThread(int unused);

// Back to the start: no hold-off, no levels held back, no sender (tests).
void ResetDispatcherState();

}  // namespace surfmix
