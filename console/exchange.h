// Command exchange with the console: send a text, collect the cleaned output until a token shows
// up, and judge from the feedback whether a command was accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace surfmix {

// Every read from and send to the console while the link is up happens under this lock.
// Lock order: QueueLock before ConsoleLock.
extern std::recursive_mutex ConsoleLock;
// The command most recently given to SendConsoleCommand (without line end); ConsoleLock.
extern std::string LastCommand;

inline constexpr char kTokenSeparator = 0x1D;
// " >" or "]>": the console's prompt.
inline const std::string kPromptTokens = std::string(" >") + kTokenSeparator + "]>";
inline constexpr std::int32_t kReceiveBufferSize = 0x8000;
// Most cleaned output one exchange keeps. The feedback on a command comes first, so a console
// that floods keeps its head; tokens are still looked for in everything that arrives.
inline constexpr std::size_t kExchangeOutputCap = std::size_t{1} << 20;

// Drops escape sequences: ESC up to and including the next 'm' or 'H'.
std::string StripAnsi(const std::string& text);
// Received bytes as text: zero bytes and bytes of value 1 removed, then StripAnsi.
std::string CleanConsoleBytes(const char* data, std::size_t length);
// ASCII letters to upper case; other bytes unchanged.
std::string UpperAscii(std::string text);

// Finds any of the tokens of a token list in text that arrives in pieces, looking only at each
// new piece plus the few bytes before it that a token could start in.
class TokenMatcher {
  public:
    explicit TokenMatcher(const std::string& token_list);
    // True once any token has occurred in the text fed so far.
    bool Feed(const std::string& text);
    bool Seen() const { return seen_; }
    // No token that could match (the list is empty, or holds only empty fields).
    bool Empty() const { return tokens_.empty(); }

  private:
    std::vector<std::string> tokens_;
    std::size_t keep_ = 0;  // longest token length - 1
    std::string tail_;
    bool seen_ = false;
};

enum class ReplyVerdict { Accepted, Error, NoFeedback };
// Accepted: "Done : " + command, or "Executing : " + command without "Error : " + command
// (compared ignoring case). Error: "Error : " + command present and not accepted.
ReplyVerdict ClassifyReply(const std::string& reply, const std::string& command);

// 1 when a token was seen (or none was asked for), 0 on time-out or connection failure.
std::int32_t ExchangeWithConsole(const std::string& text, const std::string& tokens,
                                 std::int32_t timeout_ms, std::string* output);
// 1 accepted, 0 not. Sends the command with CR LF under ConsoleLock, once more after a failed
// exchange or an error feedback.
std::uint8_t SendConsoleCommand(const std::string& command, std::string* reply,
                                std::int32_t timeout_ms);

}  // namespace surfmix
