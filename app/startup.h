// The program's spine: start-up in its fixed order, the main loop, shutdown in its fixed order.
#pragma once

namespace surfmix {

// Runs the whole program with the toolkit and MIDI driver already installed (ui::SetUi,
// midi::SetDriver). Returns the exit code: 1 when the MIDI ports could not be opened (after the
// fatal message) and no stop signal cut the start-up short, else 0.
int RunBridge();

// How long shutdown waits for the dispatcher before it releases a console exchange it may be
// waiting in, and how long after that.
inline constexpr int kDispatcherStopWaitMs = 100;
inline constexpr int kDispatcherReleaseWaitMs = 2000;

}  // namespace surfmix
