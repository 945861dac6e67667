// Bringing a lost console link back without the operator: a background thread that connects
// again with a growing pause (2 s, then up to 10 s), waits for the prompt and logs in on a
// connection of its own (ConsoleLock is not held while the console is slow), then makes it the
// link, sets the console up again and has the dispatcher set up the current page. A login the
// console refuses ends the retries: a wrong password must not be tried again and again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace surfmix {

inline constexpr std::int32_t kFirstRetryMs = 2000;
inline constexpr std::int32_t kLongestRetryMs = 10000;

// The pause before a retry, after `failed` failed attempts of this loss (0 = the first retry).
std::int32_t RetryDelayMs(int failed);

// What the console is sent once the link is back, in order: the four set-up commands, then the
// fixed-executor line again as the checkboxes stand at that moment (fixed_now), so that changes
// made while the link was down reach the console.
std::vector<std::string> CommandsAfterRelink(const std::string& fixed_now);

enum class RelinkOutcome {
    Linked,   // logged in; the connection is the link now
    Failed,   // no connection, no prompt or no answer: try again later
    Refused,  // the console refused the login, or the settings cannot be sent safely
    Stopped,  // shutdown asked for it
};

// Starts the reconnect thread (once). link_up: the link is up now, so the thread sleeps until
// it is lost; otherwise (the console could not be reached at start-up) it starts retrying.
void StartLinkRecovery(bool link_up);
// Starts the reconnect thread (once) for a start where nobody waits for the link (no display):
// its first attempt is made at once, in the background, and the retries follow as for a console
// not reached at start-up.
void StartLinkInBackground();
// A link that was up is lost (the transport calls this once per loss). Does nothing while the
// reconnect thread is not running.
void NoteLinkLost(const std::string& why);
// Ends the thread (shutdown), waiting at most wait_ms; an exchange it is waiting in is released.
// True when it has ended.
bool StopLinkRecovery(int wait_ms);
// No more retries after a refused login (tests).
bool LinkRecoveryGaveUp();
// Stops the thread and forgets everything (tests; a fresh run).
void ResetLinkRecovery();

// One attempt, on the calling thread (the thread's body; tests).
RelinkOutcome TryRelink();
// What follows a successful attempt: the set-up commands, the page set-up (with the page the
// console named in its answers, if any), then a fresh listener.
void SetUpAfterRelink();

// Where nobody can mend the settings and restart (a service), a refused login is tried again
// after this pause instead of ending the retries, and said once until the outcome changes.
// 0 (the default): a refused login ends them.
void SetRefusedLoginRetryMs(std::int32_t ms);

// Pauses between retries are scaled by this (tests shorten them; 1.0 normally).
void SetRetryScaleForTest(double scale);

}  // namespace surfmix
