// Arbitrary console output, cut into arbitrary reads, through the cleaning, the token search, the
// reply classification and the listener's page rules, and then through the real command exchange
// and listener over an in-memory socket. Checked against plain restatements of the rules where
// they are simple, and against invariants where they are not.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "console/exchange.h"
#include "console/link.h"
#include "console/listener.h"
#include "console/page_lines.h"
#include "console/socket.h"
#include "console/socket_api.h"
#include "core/clock.h"
#include "core/state.h"
#include "fuzz_check.h"
#include "translate/event_queue.h"

namespace surfmix {
namespace {

using fuzz::Check;

// Drives the console text rules twice with one fuzzer input. The entry point decodes a command, a
// token list, the last own command, a page and up to 64 reads, then compares the pure rules with
// the restatements defined here. After that the same reads are loaded into g_sockets, where
// SendConsoleCommand takes what it needs and ListenerCycle drains the rest. The tick counter, the
// sockets, LastCommand and the event queue are global, so state is reset before the second pass
// and the link is closed after it.
std::uint32_t g_ticks = 0;
std::uint32_t FuzzTicks() {
    return g_ticks;
}

// A console whose output is a list of reads, handed out one per receive. Never blocks: an idle
// wait lets one millisecond pass instead.
class ScriptedSockets : public net::SocketApi {
  public:
    std::deque<std::string> reads;
    std::vector<std::string> sent;
    bool woken = false;

    net::Handle OpenTcp() override { return 1; }
    int SetOption(net::Handle, net::Option) override { return 0; }
    int Connect(net::Handle, std::uint32_t, std::uint16_t) override { return 0; }
    // Reports the front read alone, not the sum, so the cuts chosen by the fuzzer survive.
    int Pending(net::Handle, std::int32_t* count) override {
        *count = reads.empty() ? 0 : static_cast<std::int32_t>(reads.front().size());
        return 0;
    }
    int Receive(net::Handle, char* buffer, int size) override {
        // No end of stream: a closed connection would ask the operator.
        if (reads.empty()) return -1;
        std::string& r = reads.front();
        // A read larger than the caller's buffer is handed out in parts: 512 bytes into a buffer
        // of 200 leaves 312 at the front for the next call.
        const int n = std::min<int>(size, static_cast<int>(r.size()));
        std::memcpy(buffer, r.data(), static_cast<std::size_t>(n));
        r.erase(0, static_cast<std::size_t>(n));
        if (r.empty()) reads.pop_front();
        return n;
    }
    int Send(net::Handle, const char* data, int length) override {
        sent.emplace_back(data, static_cast<std::size_t>(length));
        return length;
    }
    int WaitReadable(net::Handle, int) override {
        if (!reads.empty()) return 1;
        // Ticks advance only here, so a wait measured in ticks can run out without real time
        // passing.
        ++g_ticks;
        return 0;
    }
    net::Handle OpenWake() override { return 1; }
    void Wake(net::Handle) override { woken = true; }
    void CloseWake(net::Handle) override {}
    int WaitReadableOrWake(net::Handle s, net::Handle, int ms) override {
        // A wake is reported as 2 before readable data is considered.
        return woken ? 2 : WaitReadable(s, ms);
    }
    void Shutdown(net::Handle) override {}
    void Close(net::Handle) override {}
    int LastError() override { return 0; }
    void ClearError() override {}
    std::uint32_t ParseAddress(const std::string&) override { return 0x0100007F; }
};

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Changes ASCII letters alone, independent of the locale; bytes from 0x80 up stay as they are.
std::string Upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return s;
}

bool AnyToken(const std::string& text, const std::string& list) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = list.find(kTokenSeparator, start);
        const std::string field = list.substr(start, end == std::string::npos ? end : end - start);
        // Empty fields are skipped because searching for an empty string succeeds in any text. An
        // empty list therefore matches nothing.
        if (!field.empty() && Has(text, field)) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

ReplyVerdict Verdict(const std::string& reply, const std::string& command) {
    const std::string r = Upper(reply), c = Upper(command);
    const bool done = Has(r, "DONE : " + c), executing = Has(r, "EXECUTING : " + c),
               error = Has(r, "ERROR : " + c);
    // Done outweighs an error, but an error outweighs Executing: a reply with Executing and Error
    // for the command is an Error, one with Done and Error is Accepted.
    if (done || (executing && !error)) return ReplyVerdict::Accepted;
    return error ? ReplyVerdict::Error : ReplyVerdict::NoFeedback;
}

void CheckCleaned(const std::string& raw, const std::string& clean) {
    Check(clean.size() <= raw.size(), "cleaning added bytes");
    for (char c : clean) {
        Check(c != 0 && c != 1 && c != 27, "zero, one or escape byte left in the output");
    }
    // Cleaning must be idempotent, which also catches an escape sequence formed by joining the
    // text around a removed one.
    Check(StripAnsi(clean) == clean, "cleaned text changes when cleaned again");
}

// The command a feedback line reports, upper-cased: the first word after its first prefix and
// any prefixes stacked on it.
std::string ReportedCommand(const std::string& text) {
    const char* prefixes[] = {"Done : ", "Executing : ", "Macro : ", "Realtime: "};
    // npos is the largest value, so taking the minimum below picks the earliest prefix and leaves
    // npos when none occurs.
    std::size_t at = std::string::npos;
    for (const char* p : prefixes)
        at = std::min(at, text.find(p));
    if (at == std::string::npos) return "";
    for (bool stacked = true; stacked;) {
        stacked = false;
        // Clamped to the text's length, since compare and substr throw when the position lies
        // beyond the end, as npos would after a prefix with only blanks behind it.
        at = std::min(text.size(), text.find_first_not_of(" \t", at));
        for (const char* p : prefixes) {
            if (text.compare(at, std::strlen(p), p) == 0) {
                // For "Done : Macro : Page 3" the position moves from 0 to 7, then to 15, and the
                // word found there is "Page".
                at += std::strlen(p);
                stacked = true;
            }
        }
    }
    // Without a following blank the count becomes npos minus the position, which substr cuts to
    // the rest of the text.
    return Upper(text.substr(at, text.find_first_of(" \t", at) - at));
}

// The last command is taken by value because judging a line may clear it; the caller's copy stays
// the same for the next read.
void CheckPageRules(const std::string& text, std::string last, std::int32_t current) {
    const std::string before = last;
    const PageRequest request = JudgeConsoleLine(text, last);
    Check(last == before || last.empty(), "own command changed instead of cleared");
    if (!Has(Upper(text), "PAGE")) {
        Check(request.move == PageMove::None && last == before, "text without PAGE acted on");
    }
    const bool prefixed = Has(text, "Done : ") || Has(text, "Executing : ") ||
                          Has(text, "Macro : ") || Has(text, "Realtime: ");
    // Only the move is checked here: a line that mentions a page without a prefix may still clear
    // the last command.
    if (!prefixed) Check(request.move == PageMove::None, "page change without a feedback prefix");
    if (request.move != PageMove::None) {
        const std::string command = ReportedCommand(text);
        Check(command == "PAGE" || command == "FADERPAGE",
              "page change from a command other than Page or FaderPage");
    }
    if (request.move == PageMove::Direct) {
        Check(request.page >= 1 && request.page <= kLastPage, "direct page outside 1..999");
    }
    const std::int32_t next = NextPage(request, current);
    Check(next == 0 || (next >= 1 && next <= kLastPage), "next page outside 1..999");
    // Zero means there is no page to go to. Up from 5 gives 6 and up from 999 gives 0; down from 1
    // gives 0 as well.
    if (request.move == PageMove::Up) Check(next == (current < kLastPage ? current + 1 : 0), "up");
    if (request.move == PageMove::Down) Check(next == (current > 1 ? current - 1 : 0), "down");
}

// Global because the socket layer keeps being used through the pointer registered once in Setup;
// each input replaces its reads and sent lines.
ScriptedSockets g_sockets;

void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    SetTickSource(&FuzzTicks);
    net::SetSockets(&g_sockets);
}

}  // namespace
}  // namespace surfmix

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace surfmix;
    Setup();
    // The order of the draws below is the input format: moving or adding one changes what saved
    // inputs mean.
    FuzzedDataProvider in(data, size);
    const std::string command = in.ConsumeRandomLengthString(40);
    const std::string tokens = in.ConsumeBool() ? kPromptTokens : in.ConsumeRandomLengthString(12);
    const std::string last = in.ConsumeBool() ? command : in.ConsumeRandomLengthString(20);
    const std::int32_t current = in.ConsumeIntegralInRange(1, kLastPage);
    std::vector<std::string> reads;
    while (in.remaining_bytes() > 0 && reads.size() < 64) {
        std::string r = in.ConsumeRandomLengthString(512);
        // An empty read would make Receive return 0, which means end of stream for a socket.
        if (!r.empty()) reads.push_back(std::move(r));
    }

    // Pure rules, read by read.
    TokenMatcher matcher(tokens);
    std::string whole;
    for (const std::string& raw : reads) {
        const std::string clean = CleanConsoleBytes(raw.data(), raw.size());
        CheckCleaned(raw, clean);
        whole += clean;
        // The matcher must find a token split over two reads and keep reporting it afterwards: for
        // token "ab", reads "xa", "bc", "d" give false, true, true.
        const bool seen = matcher.Feed(clean);
        Check(seen == AnyToken(whole, tokens),
              "token search across reads differs from a search "
              "of the whole output");
        CheckPageRules(clean, last, current);
    }
    Check(ClassifyReply(whole, command) == Verdict(whole, command), "reply classified wrongly");
    {
        // Judged line by line: where the reads cut the output changes nothing.
        std::string last_by_read = last, last_at_once = last;
        std::vector<PageRequest> by_read, at_once;
        ConsoleLineJudge cut, uncut;
        std::string raw_all;
        for (const std::string& raw : reads) {
            cut.Feed(raw.data(), raw.size(), last_by_read, by_read);
            raw_all += raw;
        }
        // The uncut judge has its own copy of the last command, so clearing it in one run cannot
        // influence the other.
        uncut.Feed(raw_all.data(), raw_all.size(), last_at_once, at_once);
        Check(by_read == at_once && last_by_read == last_at_once,
              "page lines judged differently when cut into other reads");
    }

    // The same output through the real exchange and listener.
    ResetSocketState();
    ResetEventQueue();
    ResetLinkJudge();
    ResetJudgedPages();
    Store(CurrentPage, current);
    // Copied after the pure checks, and consumed from here on by both the exchange and the
    // listener.
    g_sockets.reads.assign(reads.begin(), reads.end());
    g_sockets.sent.clear();
    Check(MA2_SockConnect("127.0.0.1") == 1, "in-memory connect failed");
    Store(LinkUp, 1);

    std::string reply;
    const std::uint8_t accepted = SendConsoleCommand(command, &reply, 20);
    Check(accepted <= 1, "command result other than 0 or 1");
    // Its own echo among what the exchange read is recognised once, as the listener would.
    Check(LastCommand == command || LastCommand.empty(), "last command neither kept nor cleared");
    Check(!g_sockets.sent.empty() && g_sockets.sent.size() <= 2, "command sent more than twice");
    for (const std::string& s : g_sockets.sent)
        Check(s == command + "\r\n", "sent text is not the command line");
    CheckCleaned(reply, reply);
    // Checked in one direction only: an accepted command needs feedback and a prompt, while a
    // refusal is not compared with the reply.
    if (accepted == 1) {
        Check(Verdict(reply, command) == ReplyVerdict::Accepted, "accepted without feedback");
        Check(AnyToken(reply, kPromptTokens), "accepted without a prompt");
    }

    // Replaces whatever the exchange left, so the listener also meets a last command that differs
    // from the one sent.
    LastCommand = last;
    while (!g_sockets.reads.empty()) {
        std::size_t before;
        {
            // The lock is confined to this block, so it is not held while ListenerCycle runs.
            std::lock_guard<std::recursive_mutex> hold(QueueLock);
            before = EventQueue.size();
        }
        Check(ListenerCycle(false) == 1, "listener saw the link down");
        std::lock_guard<std::recursive_mutex> hold(QueueLock);
        Check(EventQueue.size() >= before, "queued records lost");
        for (const ControlEvent& e : EventQueue) {
            // A page, or one step counted when handled.
            const bool page = e.NewPage >= 1 && e.NewPage <= kLastPage && e.PageStep == 0;
            // The two forms exclude each other: page 0 with step -1 passes, page 5 with step 1
            // does not.
            const bool step = e.NewPage == 0 && (e.PageStep == 1 || e.PageStep == -1);
            Check(page || step, "page event neither a page 1..999 nor one step");
        }
    }

    // Link state and last command are global and would otherwise carry over into the next input.
    Store(LinkUp, 0);
    MA2_SockClose();
    LastCommand.clear();
    return 0;
}
