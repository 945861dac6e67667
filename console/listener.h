// The console output listener: follows page changes made on the console between command
// exchanges and posts them to the dispatcher as NewPage events.
#pragma once

#include <cstdint>
#include <string>

namespace surfmix {

enum class PageMove { None, Up, Down, Direct };
struct PageRequest {
    PageMove move = PageMove::None;
    std::int32_t page = 0;  // Direct only: 1..999
};

// Judges one read of cleaned console output. Feedback on the bridge's own last command is
// ignored once: a match empties last_command.
PageRequest JudgeConsoleText(std::string text, std::string& last_command);
// The NewPage a request gives from the current page, or 0 for none.
std::int32_t NextPage(const PageRequest& request, std::int32_t current_page);

// One poll cycle: under ConsoleLock (never waited for) read what is waiting and judge it, then
// post after releasing the lock. `readable`: the last wait saw the socket readable, so an empty
// readable socket means the console closed it. Returns -1 when the lock was busy, 0 when the
// link is down, 1 when it is up. Tests drive cycles by hand through it.
int ListenerCycle(bool readable);

// Starts the listener thread. It sleeps until the console writes or a stop is asked for;
// poll_ms is only its pause while a command exchange holds the console.
void StartConsoleListener(int poll_ms);
// Asks the listener to end and waits at most wait_ms for it; true when it has ended. A listener
// still showing the closed-connection message then is left to end with the process.
bool StopConsoleListener(int wait_ms);
bool ConsoleListenerRunning();

}  // namespace surfmix
