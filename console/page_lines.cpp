#include "console/page_lines.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "console/exchange.h"
#include "core/state.h"
#include "translate/dispatcher.h"
#include "translate/event_queue.h"

namespace surfmix {
namespace {

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

void RemoveAll(std::string& text, const std::string& part) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = text.find(part, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        pos = hit + part.size();
    }
    out.append(text, pos, std::string::npos);
    text.swap(out);
}

// The number at the start of a text: blanks and tabs skipped, optional sign, decimal digits.
// Saturates instead of overflowing; the caller only accepts 1..999.
std::int32_t LeadingNumber(const std::string& text, std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 1000000) value = 1000000;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

constexpr const char* kFeedbackPrefixes[] = {"Done : ", "Executing : ", "Macro : ", "Realtime: "};

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Where the command the console reports starts: after the line's first feedback prefix and any
// prefixes stacked on it. Only blanks or a prompt ("[Channel]>") may stand before that prefix;
// a prefix inside other text (a name, a listing) reports nothing. npos when there is none.
std::size_t CommandStart(const std::string& line) {
    std::size_t first = std::string::npos, length = 0;
    for (const char* prefix : kFeedbackPrefixes) {
        const std::size_t hit = line.find(prefix);
        if (hit < first) {
            first = hit;
            length = std::char_traits<char>::length(prefix);
        }
    }
    if (first == std::string::npos) return first;
    std::size_t before = first;
    while (before > 0 && IsBlank(line[before - 1]))
        --before;
    if (before > 0 && line[before - 1] != '>') return std::string::npos;
    std::size_t at = first + length;
    for (bool stacked = true; stacked;) {
        while (at < line.size() && IsBlank(line[at]))
            ++at;
        stacked = false;
        for (const char* prefix : kFeedbackPrefixes) {
            if (line.compare(at, std::char_traits<char>::length(prefix), prefix) == 0) {
                at += std::char_traits<char>::length(prefix);
                stacked = true;
            }
        }
    }
    return at;
}

// The fader page change a reported command makes. Only Page and FaderPage move the fader page:
// Store, Copy, Label and the rest merely name a page, and ButtonPage and ChannelPage page other
// things, so following them would aim the faders at executors the console does not show.
PageRequest FaderPageCommand(const std::string& line, std::size_t at) {
    if (at >= line.size()) return {};
    std::size_t end = at;
    while (end < line.size() && !IsBlank(line[end]))
        ++end;
    const std::string word = UpperAscii(line.substr(at, end - at));
    if (word != "PAGE" && word != "FADERPAGE") return {};
    while (end < line.size() && IsBlank(line[end]))
        ++end;
    if (end == line.size()) return {};
    if (line[end] == '+') return {PageMove::Up, 0};
    if (line[end] == '-') return {PageMove::Down, 0};
    const std::int32_t page = LeadingNumber(line, end);
    if (page < 1 || page > kLastPage) return {};
    return {PageMove::Direct, page};
}

// A multi-line command is echoed one line at a time: any of its lines is its echo.
bool EchoesCommand(const std::string& upper_line, const std::string& command) {
    const std::string upper = UpperAscii(command);
    std::size_t start = 0;
    for (;;) {
        std::size_t end = upper.find_first_of("\r\n", start);
        std::string part = upper.substr(start, end == std::string::npos ? end : end - start);
        while (!part.empty() && part.back() == ' ')
            part.pop_back();
        if (!part.empty() && upper_line.find(part) != std::string::npos) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// Every read from the link (ConsoleLock).
ConsoleLineJudge g_link_judge;

// Judged and not posted yet, oldest first. Taken last of all locks: never held while waiting
// for another.
std::mutex g_judged_mutex;
std::vector<PageRequest> g_judged;
std::atomic<bool> g_held{false};

// The record a request is posted as. A page + or - is counted when handled, from the page every
// earlier request has led to.
void FillPageRecord(const PageRequest& request, bool link_back, ControlEvent& e) {
    if (request.move == PageMove::Direct) e.NewPage = static_cast<std::int16_t>(request.page);
    if (request.move == PageMove::Up) e.PageStep = 1;
    if (request.move == PageMove::Down) e.PageStep = -1;
    if (link_back) e.LinkBack = 1;
}

}  // namespace

PageRequest JudgeConsoleLine(std::string line, std::string& last_command) {
    PageRequest none;
    if (!Contains(UpperAscii(line), "PAGE")) return none;
    const PageRequest named = FaderPageCommand(line, CommandStart(line));
    bool prefixed = false;
    for (const char* prefix : kFeedbackPrefixes) {
        if (Contains(line, prefix)) {
            RemoveAll(line, prefix);
            prefixed = true;
        }
    }
    if (!last_command.empty() && EchoesCommand(UpperAscii(line), last_command)) {
        last_command.clear();
        prefixed = false;
    }
    return prefixed ? named : none;
}

std::int32_t NextPage(const PageRequest& request, std::int32_t current_page) {
    // The dispatcher's own rule, applied to the record the request is posted as.
    ControlEvent e{};
    FillPageRecord(request, false, e);
    return RequestedPage(e, current_page);
}

void ConsoleLineJudge::Feed(const char* data, std::size_t length, std::string& last_command,
                            std::vector<PageRequest>& requests) {
    // The state in locals: a flood of console output passes through here byte by byte.
    EscapeCleaner cleaner = cleaner_;
    bool overlong = overlong_;
    for (const char* p = data; p != data + length; ++p) {
        const char c = *p;
        // Cleaned as every read of the console is: zero and one bytes, then escape sequences.
        if (c == 0 || c == 1) continue;
        if (!cleaner.Keep(static_cast<unsigned char>(c))) continue;
        if (c == '\r' || c == '\n') {
            if (!overlong && !partial_.empty()) {
                const PageRequest r = JudgeConsoleLine(partial_, last_command);
                if (r.move != PageMove::None) requests.push_back(r);
            }
            partial_.clear();
            overlong = false;
            continue;
        }
        if (overlong) continue;
        partial_.push_back(c);
        if (partial_.size() > kLongestLine) {
            partial_.clear();
            overlong = true;
        }
    }
    cleaner_ = cleaner;
    overlong_ = overlong;
}

void ConsoleLineJudge::Reset() {
    partial_.clear();
    cleaner_.Reset();
    overlong_ = false;
}

void JudgeLinkOutput(const char* data, std::size_t length) {
    std::vector<PageRequest> requests;
    g_link_judge.Feed(data, length, LastCommand, requests);
    if (requests.empty()) return;
    std::lock_guard<std::mutex> hold(g_judged_mutex);
    g_judged.insert(g_judged.end(), requests.begin(), requests.end());
}

void ResetLinkJudge() {
    g_link_judge.Reset();
}

void PostPageRequest(const PageRequest& request, bool link_back) {
    PostEvent([&](ControlEvent& e) { FillPageRecord(request, link_back, e); });
}

bool PostJudgedPages(bool wait) {
    if (g_held.load()) return false;
    {
        std::lock_guard<std::mutex> hold(g_judged_mutex);
        if (g_judged.empty()) return true;
    }
    std::unique_lock<std::recursive_mutex> queue(QueueLock, std::defer_lock);
    if (wait) {
        queue.lock();
    } else if (!queue.try_lock()) {
        return false;
    }
    // Taken and posted under QueueLock: whoever posts, the requests join the queue in the order
    // the console printed them.
    std::vector<PageRequest> requests;
    {
        std::lock_guard<std::mutex> hold(g_judged_mutex);
        requests.swap(g_judged);
    }
    for (const PageRequest& r : requests)
        PostPageRequest(r, false);
    return true;
}

void HoldJudgedPages(bool hold) {
    g_held.store(hold);
}

std::vector<PageRequest> TakeJudgedPages() {
    std::vector<PageRequest> requests;
    std::lock_guard<std::mutex> hold(g_judged_mutex);
    requests.swap(g_judged);
    return requests;
}

void ResetJudgedPages() {
    g_held.store(false);
    TakeJudgedPages();
}

}  // namespace surfmix
