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

// Tells the text of the console's output from its escape sequences, byte by byte, by the
// grammar of control sequences: CSI (ESC [) with parameter bytes 0x30-0x3F and intermediate
// bytes 0x20-0x2F up to one final byte 0x40-0x7E; OSC (ESC ]) up to BEL or ST (ESC \); any
// other ESC with its intermediate bytes and one final byte 0x30-0x7E. The state goes on from
// one read to the next, so a sequence cut by the end of a read ends in the next one.
// A broken sequence ends where it breaks the grammar, so it never swallows a line: a control
// byte (CR and LF among them) ends it and is text, a new ESC starts a sequence of its own, any
// other byte outside the grammar ends it and is text, and a sequence longer than kLongestEscape
// bytes (an OSC that never ends) is given up, the text going on from the next byte. The 8-bit
// CSI 0x9B is text: in UTF-8 text it is a continuation byte.
class EscapeCleaner {
  public:
    static constexpr std::uint16_t kLongestEscape = 256;

    // True when the byte is text, false when it belongs to an escape sequence.
    bool Keep(unsigned char c) {
        if (state_ == State::Text) {
            if (c != 0x1B) return true;
            state_ = State::Escape;
            length_ = 1;
            return false;
        }
        if (c == 0x1B) {
            if (state_ == State::Osc) {
                state_ = State::OscEscape;  // ST, or a new sequence
            } else {
                state_ = State::Escape;  // the unfinished one is dropped
                length_ = 0;
            }
            ++length_;
            return false;
        }
        if (state_ == State::OscEscape) {
            if (c == '\\') return Ended();
            state_ = State::Escape;  // not ST: the OSC ended at the ESC, which starts another
            length_ = 1;
        }
        if (c == 0x07 && state_ == State::Osc) return Ended();
        if (c < 0x20) return Broken();
        if (++length_ > kLongestEscape) return Broken();
        switch (state_) {
            case State::Escape:
                if (length_ == 2 && c == '[') {
                    state_ = State::Csi;
                    return false;
                }
                if (length_ == 2 && c == ']') {
                    state_ = State::Osc;
                    return false;
                }
                if (c <= 0x2F) return false;  // an intermediate byte
                return c <= 0x7E ? Ended() : Broken();
            case State::Csi:
                if (c <= 0x3F) return false;  // parameter and intermediate bytes
                return c <= 0x7E ? Ended() : Broken();
            default:
                return false;  // the OSC's string, UTF-8 included
        }
    }
    void Reset() {
        state_ = State::Text;
        length_ = 0;
    }

  private:
    enum class State : std::uint8_t { Text, Escape, Csi, Osc, OscEscape };
    // The sequence ends with this byte.
    bool Ended() {
        Reset();
        return false;
    }
    // This byte is no part of the sequence, which ends before it.
    bool Broken() {
        Reset();
        return true;
    }
    State state_ = State::Text;
    std::uint16_t length_ = 0;  // bytes of the sequence so far, its ESC included
};

// Drops escape sequences (EscapeCleaner); a sequence left open at the end is dropped.
std::string StripAnsi(const std::string& text);
// Received bytes as text: zero bytes and bytes of value 1 removed, then the escape sequences.
// `cleaner` carries a sequence cut at the end of this read over to the next.
std::string CleanConsoleBytes(const char* data, std::size_t length);
std::string CleanConsoleBytes(const char* data, std::size_t length, EscapeCleaner& cleaner);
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

// Where an exchange reads and writes: the link's one connection, or a connection of its own that
// is not the link yet (the handshake of a reconnect, which must not hold ConsoleLock).
class ConsoleStream {
  public:
    virtual ~ConsoleStream() = default;
    virtual void Send(const char* data, std::int32_t length) = 0;
    // Bytes waiting (> 0), 0 when none, -1 when the query fails.
    virtual std::int32_t Waiting() = 0;
    // At most ms until a receive would not block: 1 readable, 0 not, -1 no connection.
    virtual std::int32_t WaitReadable(std::int32_t ms) = 0;
    // Bytes received (1..size) or -1 (closed or failed).
    virtual std::int32_t Receive(char* buffer, std::int32_t size) = 0;
    // Nothing may wait on this connection any more.
    virtual bool Aborted() = 0;
};
// The link's connection (SocketState), through the MA2_Sock calls.
ConsoleStream& LinkStream();

// ExchangeWithConsole on any connection.
std::int32_t ExchangeOn(ConsoleStream& stream, const std::string& text, const std::string& tokens,
                        std::int32_t timeout_ms, std::string* output);

enum class CommandOutcome {
    Accepted,  // the feedback names the command as done
    Refused,   // the console answered, without accepting it
    NoAnswer,  // no prompt in time, or the connection failed
};
// SendConsoleCommand's attempts on any connection, without ConsoleLock or LastCommand.
CommandOutcome CommandOn(ConsoleStream& stream, const std::string& command, std::string* reply,
                         std::int32_t timeout_ms);

// 1 when a token was seen (or none was asked for), 0 on time-out or connection failure.
std::int32_t ExchangeWithConsole(const std::string& text, const std::string& tokens,
                                 std::int32_t timeout_ms, std::string* output);
// 1 accepted, 0 not. Sends the command with CR LF under ConsoleLock, once more after a failed
// exchange or an error feedback. Page lines it reads besides its reply are judged and wait for
// PostJudgedPages (page_lines.h), which the caller or the listener runs.
std::uint8_t SendConsoleCommand(const std::string& command, std::string* reply,
                                std::int32_t timeout_ms);

}  // namespace surfmix
