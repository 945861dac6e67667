#include "console/exchange.h"

#include <algorithm>
#include <memory>

#include "console/page_lines.h"
#include "console/socket.h"
#include "core/clock.h"

namespace surfmix {

std::recursive_mutex ConsoleLock;
std::string LastCommand;

std::string StripAnsi(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    EscapeCleaner cleaner;
    for (char c : text) {
        if (cleaner.Keep(static_cast<unsigned char>(c))) out.push_back(c);
    }
    return out;
}

std::string CleanConsoleBytes(const char* data, std::size_t length, EscapeCleaner& cleaner) {
    std::string text;
    text.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const char c = data[i];
        if (c != 0 && c != 1 && cleaner.Keep(static_cast<unsigned char>(c))) text.push_back(c);
    }
    return text;
}

std::string CleanConsoleBytes(const char* data, std::size_t length) {
    EscapeCleaner cleaner;
    return CleanConsoleBytes(data, length, cleaner);
}

std::string UpperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

TokenMatcher::TokenMatcher(const std::string& token_list) {
    std::size_t start = 0;
    for (;;) {
        std::size_t end = token_list.find(kTokenSeparator, start);
        std::string field = token_list.substr(start, end == std::string::npos ? end : end - start);
        if (!field.empty()) {
            keep_ = std::max(keep_, field.size() - 1);
            tokens_.push_back(std::move(field));
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

bool TokenMatcher::Feed(const std::string& text) {
    if (seen_ || tokens_.empty()) return seen_;
    // Any occurrence not inside earlier text ends in the new text, so it starts at most keep_
    // bytes before it: the search stays linear however much output arrives.
    std::string window = tail_ + text;
    for (const std::string& token : tokens_) {
        if (window.find(token) != std::string::npos) {
            seen_ = true;
            break;
        }
    }
    tail_ = window.size() > keep_ ? window.substr(window.size() - keep_) : window;
    return seen_;
}

ReplyVerdict ClassifyReply(const std::string& reply, const std::string& command) {
    const std::string r = UpperAscii(reply);
    const std::string c = UpperAscii(command);
    if (r.find("DONE : " + c) != std::string::npos) return ReplyVerdict::Accepted;
    bool error = r.find("ERROR : " + c) != std::string::npos;
    if (r.find("EXECUTING : " + c) != std::string::npos && !error) return ReplyVerdict::Accepted;
    return error ? ReplyVerdict::Error : ReplyVerdict::NoFeedback;
}

namespace {

class SocketStateStream : public ConsoleStream {
  public:
    void Send(const char* data, std::int32_t length) override { MA2_SockSend(data, length); }
    std::int32_t Waiting() override { return MA2_SockDataAvailable(); }
    std::int32_t WaitReadable(std::int32_t ms) override { return MA2_SockWaitReadable(ms); }
    std::int32_t Receive(char* buffer, std::int32_t size) override {
        const std::int32_t k = MA2_SocketGetData(buffer, size);
        // Whatever an exchange reads besides its reply (a page pressed meanwhile, answers left
        // from an earlier command) is judged as the listener would have judged it.
        if (k > 0) JudgeLinkOutput(buffer, static_cast<std::size_t>(k));
        return k;
    }
    bool Aborted() override { return ConsoleExchangesAborted(); }
};

}  // namespace

ConsoleStream& LinkStream() {
    static SocketStateStream stream;
    return stream;
}

std::int32_t ExchangeOn(ConsoleStream& stream, const std::string& text, const std::string& tokens,
                        std::int32_t timeout_ms, std::string* output) {
    if (!text.empty()) stream.Send(text.data(), static_cast<std::int32_t>(text.size()));
    // A negative time-out would read as an endless one once taken as unsigned.
    const std::uint32_t limit = timeout_ms < 0 ? 0u : static_cast<std::uint32_t>(timeout_ms);
    const std::uint32_t start = TickCount();
    std::string collected;
    TokenMatcher matcher(tokens);
    EscapeCleaner cleaner;  // a sequence cut between two reads ends in the second
    bool failed = false;
    std::unique_ptr<char[]> buffer;

    for (;;) {
        if (stream.Aborted()) {
            failed = true;
            break;
        }
        // A failed query (-1) is no sign of data: a receive then could block past the time-out
        // on a quiet console. The wait below finds out instead (and fails with no socket).
        bool read = stream.Waiting() > 0;
        if (!read) {
            // Sleep until the console writes, at most 1 ms at a time.
            std::int32_t r = stream.WaitReadable(1);
            if (r < 0) {
                failed = true;
                break;
            }
            // Readable with nothing waiting is the end of the stream (or an error): the
            // receive returns at once and reports it.
            if (r > 0) read = stream.Waiting() >= 0;
        }
        if (read) {
            if (!buffer) buffer = std::make_unique<char[]>(kReceiveBufferSize);
            std::int32_t k = stream.Receive(buffer.get(), kReceiveBufferSize);
            if (k < 0) {
                failed = true;
                break;
            }
            std::string piece =
                CleanConsoleBytes(buffer.get(), static_cast<std::size_t>(k), cleaner);
            if (collected.size() < kExchangeOutputCap) {
                collected.append(piece, 0, kExchangeOutputCap - collected.size());
            }
            if (!matcher.Empty() && matcher.Feed(piece)) break;
        }
        if (TicksSince(start, TickCount()) > limit) break;
    }
    if (output != nullptr) *output = collected;
    if (failed) return 0;
    // Only a list with nothing in it asks for no token. A list of separators alone asks for
    // empty tokens, which never match, so it is never satisfied.
    return (matcher.Seen() || tokens.empty()) ? 1 : 0;
}

std::int32_t ExchangeWithConsole(const std::string& text, const std::string& tokens,
                                 std::int32_t timeout_ms, std::string* output) {
    return ExchangeOn(LinkStream(), text, tokens, timeout_ms, output);
}

CommandOutcome CommandOn(ConsoleStream& stream, const std::string& command, std::string* reply,
                         std::int32_t timeout_ms) {
    std::string own;
    std::string* place = reply != nullptr ? reply : &own;
    const std::string line = command + "\r\n";
    int attempts = 0;
    std::string unfinished;  // what a failed attempt read before it gave up
    for (;;) {
        if (ExchangeOn(stream, line, kPromptTokens, timeout_ms, place) == 0) {
            if (++attempts >= 2 || stream.Aborted()) return CommandOutcome::NoAnswer;
            unfinished = *place;
            continue;
        }
        ReplyVerdict verdict = ClassifyReply(*place, command);
        // An attempt that failed after reading the feedback leaves its prompt to the next one,
        // whose exchange ends there without feedback of its own: the console did take the
        // command, so the two are judged together. Any other verdict stands as it is.
        if (verdict == ReplyVerdict::NoFeedback && !unfinished.empty() &&
            ClassifyReply(unfinished + *place, command) == ReplyVerdict::Accepted) {
            verdict = ReplyVerdict::Accepted;
        }
        unfinished.clear();
        if (verdict == ReplyVerdict::Accepted) return CommandOutcome::Accepted;
        if (verdict == ReplyVerdict::Error && attempts == 0) {
            attempts = 1;
            continue;
        }
        return CommandOutcome::Refused;
    }
}

std::uint8_t SendConsoleCommand(const std::string& command, std::string* reply,
                                std::int32_t timeout_ms) {
    // After a shutdown released the exchanges nothing may wait on the console again.
    if (ConsoleExchangesAborted()) return 0;
    std::lock_guard<std::recursive_mutex> hold(ConsoleLock);
    LastCommand = command;
    return CommandOn(LinkStream(), command, reply, timeout_ms) == CommandOutcome::Accepted ? 1 : 0;
}

}  // namespace surfmix
