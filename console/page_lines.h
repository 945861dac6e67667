// The console's output judged for page changes: line by line, in the order printed, whoever read
// it (the listener between exchanges, or a command exchange that found it with its reply).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "console/exchange.h"

namespace surfmix {

enum class PageMove { None, Up, Down, Direct };
struct PageRequest {
    PageMove move = PageMove::None;
    std::int32_t page = 0;  // Direct only: 1..999
    bool operator==(const PageRequest&) const = default;
};

// Judges one line of cleaned console output: a page change when, after a feedback prefix (and a
// prompt before it, if any), the console reports a Page or FaderPage command ("Page +",
// "FaderPage -", "Page 12"); any other command, though it names a page, changes nothing.
// Feedback on the bridge's own last command is ignored once: a match empties last_command.
PageRequest JudgeConsoleLine(std::string line, std::string& last_command);
// The page a request leads to from the current page, by the dispatcher's rule, or 0 for none.
std::int32_t NextPage(const PageRequest& request, std::int32_t current_page);

// Turns the raw bytes of successive reads into lines and judges each complete one. A line or an
// escape sequence cut by the end of a read is carried over to the next.
class ConsoleLineJudge {
  public:
    // Longest unfinished line kept; a longer one is no console feedback and is dropped.
    static constexpr std::size_t kLongestLine = 4096;

    void Feed(const char* data, std::size_t length, std::string& last_command,
              std::vector<PageRequest>& requests);
    // A new connection: nothing of the old one is carried over.
    void Reset();

  private:
    std::string partial_;
    EscapeCleaner cleaner_;
    bool overlong_ = false;  // dropping the rest of a line that grew too long
};

// The link's judge, for every read from the link's connection. Caller holds ConsoleLock;
// LastCommand is read there. Requests wait until posted.
void JudgeLinkOutput(const char* data, std::size_t length);
// The link is a new connection (login at start-up, or a reconnect). Caller holds ConsoleLock.
void ResetLinkJudge();

// Posts the requests judged so far, in order, as page change records. Never call it with
// ConsoleLock held unless QueueLock is held too (lock order). wait false: gives up at once when
// another thread holds QueueLock (the requests stay for the next post). True when nothing is
// left waiting.
bool PostJudgedPages(bool wait);
// While held, PostJudgedPages posts nothing: the reconnect's set-up keeps what the console says
// of its page for the record of the link's return.
void HoldJudgedPages(bool hold);
// Takes the requests judged so far without posting them (the reconnect, which posts them itself
// with its own record).
std::vector<PageRequest> TakeJudgedPages();
// Posts one request with QueueLock held by the caller; link_back marks the record as the first
// after a reconnect.
void PostPageRequest(const PageRequest& request, bool link_back);
// Forgets unposted requests (tests; a fresh run).
void ResetJudgedPages();

}  // namespace surfmix
