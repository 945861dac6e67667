// The console output listener: reads what the console prints between command exchanges, judges
// it line by line and posts the page changes judged (its own and any an exchange left).
#pragma once

#include <cstdint>
#include <string>

#include "console/page_lines.h"

namespace surfmix {

// One poll cycle: under ConsoleLock (never waited for) read what is waiting and judge it line by
// line, then post what was judged (its own and any exchange's) after releasing the lock.
// `readable`: the last wait saw the socket readable, so an empty readable socket means the console
// closed it. Returns -1 when the lock was busy, 0 when the link is down, 1 when it is up. Tests
// drive cycles by hand through it.
int ListenerCycle(bool readable);

// Starts the listener thread. It sleeps until the console writes or a stop is asked for;
// poll_ms is only its pause while a command exchange holds the console.
void StartConsoleListener(int poll_ms);
// Asks the listener to end and waits at most wait_ms for it; true when it has ended. A listener
// still showing the closed-connection message then is left to end with the process.
bool StopConsoleListener(int wait_ms);
bool ConsoleListenerRunning();
// Waits at most wait_ms for the listeners a stop left running to end; true when all have
// (tests, between cases).
bool WaitForParkedListeners(int wait_ms);

}  // namespace surfmix
