/*
 * Answers a bridge on two channels that share one page, one table of levels and the fixed flags,
 * guarded by mutex_. Start installs the hooks first, then opens the MIDI side and last the command
 * line; from then on command lines change the fixed flags and SETs change the levels. An "Exec n
 * At + 0" is answered from that state by a SET, once telnet_ reports the line answered. Delayed
 * level reports take another path: OnSet queues them under echo_mutex_ and RunEchoes sends them
 * from its own thread. Methods release mutex_ before they send or broadcast.
 */
#include "tools/sim/console_model.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "tools/sim/msc_net_sim.h"

namespace surfmix::sim {
namespace {

// Strips spaces and tabs only. Once the first search has found a character, the last one must
// succeed too, so e needs no check: "  a " gives b = e = 2 and a length of 1.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::string Lower(std::string s) {
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char above 127 can have.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Empty pieces vanish, so "a; ;b" gives "a" and "b".
std::vector<std::string> SplitPieces(const std::string& line) {
    std::vector<std::string> out;
    std::string piece;
    std::istringstream in(line);
    while (std::getline(in, piece, ';')) {
        piece = Trim(piece);
        if (!piece.empty()) out.push_back(piece);
    }
    return out;
}

}  // namespace

ConsoleModel::ConsoleModel(ConsoleModelOptions options) : options_(std::move(options)) {
    // -1 stands for no reports, which OnSet tests as delay < 0. The body reads options_, since the
    // parameter has been moved from.
    echo_delay_ms_.store(options_.echo_levels ? options_.echo_delay_ms : -1);
}

ConsoleModel::~ConsoleModel() {
    // The thread uses midi_ and the queue, and destroying a joinable std::thread ends the program,
    // so it is joined before any member goes.
    StopEchoes();
}

void ConsoleModel::SetEcho(int delay_ms) {
    // Reports already queued keep their due time; the new delay counts from the next SET.
    echo_delay_ms_.store(delay_ms);
}

void ConsoleModel::OnSet(Executor executor, int value) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        levels_[executor] = value;
    }
    // A delay of 0 still goes through the queue, so the report never leaves from inside this call.
    const int delay = echo_delay_ms_.load();
    if (delay < 0) return;
    {
        std::lock_guard<std::mutex> hold(echo_mutex_);
        echoes_.push_back(
            PendingEcho{Clock::now() + std::chrono::milliseconds(delay), executor, value});
    }
    echo_cv_.notify_one();
}

void ConsoleModel::RunEchoes() {
    std::unique_lock<std::mutex> hold(echo_mutex_);
    for (;;) {
        if (echo_stop_) return;
        if (echoes_.empty()) {
            // No predicate is needed: after any wake-up, spurious ones included, the loop tests
            // the stop flag and the queue again.
            echo_cv_.wait(hold);
            continue;
        }
        // Delays may change between reports: the earliest due goes first.
        auto next = std::min_element(
            echoes_.begin(), echoes_.end(),
            [](const PendingEcho& a, const PendingEcho& b) { return a.due < b.due; });
        if (Clock::now() < next->due) {
            echo_cv_.wait_until(hold, next->due);
            continue;
        }
        // Copied before the lock is dropped, because a push_back in OnSet would invalidate the
        // iterator. With equal due times min_element picks the first, which keeps queue order.
        const PendingEcho echo = *next;
        echoes_.erase(next);
        // Sending without echo_mutex_ lets OnSet queue further reports meanwhile.
        hold.unlock();
        midi_.SendSet(echo.executor, echo.value);
        hold.lock();
    }
}

// Reports still waiting are dropped, as RunEchoes tests the flag before it looks at the queue. The
// flag is set under the mutex so that the wake-up cannot fall between that test and the wait.
void ConsoleModel::StopEchoes() {
    {
        std::lock_guard<std::mutex> hold(echo_mutex_);
        echo_stop_ = true;
    }
    echo_cv_.notify_all();
    if (echo_thread_.joinable()) echo_thread_.join();
}

bool ConsoleModel::Start(std::string* error) {
    ConsoleSim::Options o;
    o.user = options_.user;
    o.password = options_.password;
    telnet_.SetOptions(o);
    telnet_.SetCommandHook([this](const std::string& line) { return OnCommand(line); });
    telnet_.SetAnsweredHook([this](const std::string& line) { OnAnswered(line); });
    telnet_.SetEchoHook([this](const std::string& line) { return Echo(line); });
    midi_.on_set = [this](Executor executor, int value) { OnSet(executor, value); };
    // Assigning to a joinable std::thread would end the program, so a further Start keeps the
    // running one.
    if (!echo_thread_.joinable()) echo_thread_ = std::thread([this] { RunEchoes(); });
    NetworkPortsOptions network;
    network.address = options_.udp_address;
    network.in_port = options_.udp_in_port;
    network.out_port = options_.udp_out_port;
    network.to = options_.udp_to;
    network.length_less_one = options_.udp_length_less_one;
    bool midi_open =
        options_.udp_in_port != 0           ? midi_.OpenNetwork(network, error)
        : !options_.raw_midi_device.empty() ? midi_.OpenRaw(options_.raw_midi_device, error)
        : options_.link != nullptr
            ? midi_.Open(*options_.link, options_.midi_out_client + ":" + options_.midi_out_port,
                         options_.midi_in_client + ":" + options_.midi_in_port, error)
            : midi_.Open(options_.midi_out_client, options_.midi_out_port, options_.midi_in_client,
                         options_.midi_in_port, error);
    if (!midi_open) return false;
    if (!telnet_.Start(options_.telnet_port, options_.telnet_address)) {
        if (error) *error = "cannot listen on TCP port " + std::to_string(options_.telnet_port);
        return false;
    }
    return true;
}

void ConsoleModel::Stop() {
    // Ends the command line only; the echo thread runs on until the destructor.
    telnet_.Stop();
}

void ConsoleModel::Log(const std::string& text) {
    if (log) log(text);
}

std::string ConsoleModel::Echo(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Case and outer blanks are ignored, but the words must be one space apart. An empty result
    // means no page is named.
    if (!names_page_ || Lower(Trim(line)) != "faderpage $faderpage") return "";
    return "FaderPage " + std::to_string(page_);
}

void ConsoleModel::OnAnswered(const std::string& line) {
    const std::string lower = Lower(Trim(line));
    // "Exec n At + 0", once done: the console answers with the executor's level on MIDI, for
    // the page it shows by then.
    if (lower.rfind("exec ", 0) != 0 || lower.find("at + 0") == std::string::npos) return;
    // Skips the five characters of "exec "; atoi stops at the next blank, so "exec 12 at + 0"
    // gives 12.
    int n = std::atoi(lower.c_str() + 5);
    if (n < 1 || n > 30) return;
    Executor executor;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Fixed executors stay on page 1: on page 3 with executor 4 fixed, 4 becomes {1, 4} and 20
        // becomes {3, 20}. The n <= 15 test also keeps the index inside fixed_.
        executor = (n <= 15 && fixed_[n]) ? Executor{1, n} : Executor{page_, n};
    }
    // Past page 127 the console has no byte for the page: no answer reaches the bridge.
    const int level = Level(executor);
    midi_.SendSet(executor, level < 0 ? 0 : level);
}

std::string ConsoleModel::OnCommand(const std::string& line) {
    std::string lower = Lower(Trim(line));
    Log("console <- " + line);
    // Left to OnAnswered, which runs after the reply.
    if (lower.rfind("exec ", 0) == 0 && lower.find("at + 0") != std::string::npos) return "";
    for (const std::string& piece : SplitPieces(line)) {
        std::string p = Lower(piece);
        bool on = p.rfind("fix on executor 1.1.", 0) == 0;
        bool off = p.rfind("fix off executor 1.1.", 0) == 0;
        if (!on && !off) continue;
        // The prefixes are 20 and 21 characters long, so "fix off executor 1.1.7" yields 7. Text
        // that is no number yields 0 and changes no flag.
        int n = std::atoi(p.c_str() + (on ? 20 : 21));
        if (n >= 1 && n <= 15) {
            std::lock_guard<std::mutex> hold(mutex_);
            fixed_[n] = on;
        }
        Log(std::string("executor 1.") + std::to_string(n) + (on ? " fixed" : " not fixed"));
    }
    return "";
}

void ConsoleModel::MoveExecutor(Executor executor, int value, const std::optional<MscTime>& fade) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Stored before it is sent, so a level query that follows the SET finds the new value.
        levels_[executor] = value;
    }
    midi_.SendSet(executor, value, fade);
}

void ConsoleModel::PageUp() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // At page 999 the page stays but the line is still printed; PageDown does the same at page
        // 1.
        if (page_ < 999) ++page_;
    }
    telnet_.Broadcast(std::string("Executing : FaderPage +\r\n") + ConsoleSim::kPrompt);
}

void ConsoleModel::PageDown() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (page_ > 1) --page_;
    }
    telnet_.Broadcast(std::string("Executing : FaderPage -\r\n") + ConsoleSim::kPrompt);
}

void ConsoleModel::GoToPage(int page) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        page_ = page;
    }
    telnet_.Broadcast("Executing : Page " + std::to_string(page) + "\r\n" + ConsoleSim::kPrompt);
}

void ConsoleModel::GoToPageAmidTerminalCodes(int page) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        page_ = page;
    }
    const std::string n = std::to_string(page);
    // The title already contains "Page n" ahead of the real page line, and the trailing ESC [ is
    // completed by the K that opens the next write.
    telnet_.Broadcast("\x1b[2J\x1b[H\x1b]0;Console - Page " + n + "\x07\x1b[");
    telnet_.Broadcast("K\x1b\r\nExecuting : Page " + n + "\r\n" + ConsoleSim::kPrompt);
}

void ConsoleModel::PressPages(int step, int times) {
    std::string text;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (int i = 0; i < times; ++i) {
            // Clamped at each press: from 998, three presses up end at 999 yet print three lines.
            // The lock spans the loop, so Page() never returns a page in between.
            page_ = std::clamp(page_ + step, 1, 999);
            text += std::string("Executing : FaderPage ") + (step > 0 ? "+" : "-") + "\r\n" +
                    ConsoleSim::kPrompt;
        }
    }
    telnet_.Broadcast(text);
}

void ConsoleModel::GoToPageWithNextAnswer(int page) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // The page changes now, though its line waits for the next reply; an executor query
        // answered meanwhile already uses the new page.
        page_ = page;
    }
    telnet_.AppendToNextReply("Executing : Page " + std::to_string(page) + "\r\n" +
                              ConsoleSim::kPrompt);
}

void ConsoleModel::Execute(const std::string& command, bool with_next_answer) {
    std::istringstream words(Lower(command));
    std::string word, what;
    words >> word >> what;
    // Only the first word decides: "Store Page 5" begins with "store" and leaves the page alone.
    if ((word == "page" || word == "faderpage") && !what.empty()) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (what == "+") {
            page_ = std::min(page_ + 1, 999);
        } else if (what == "-") {
            page_ = std::max(page_ - 1, 1);
        } else if (const int n = std::atoi(what.c_str()); n >= 1 && n <= 999) {
            page_ = n;
        }
    }
    const std::string text = "Executing : " + command + "\r\n" + ConsoleSim::kPrompt;
    if (with_next_answer) {
        telnet_.AppendToNextReply(text);
    } else {
        telnet_.Broadcast(text);
    }
}

void ConsoleModel::SetPage(int page) {
    std::lock_guard<std::mutex> hold(mutex_);
    page_ = page;
}

void ConsoleModel::NamePageAtSetUp(bool names) {
    std::lock_guard<std::mutex> hold(mutex_);
    names_page_ = names;
}

int ConsoleModel::Page() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return page_;
}

int ConsoleModel::Level(Executor executor) const {
    std::lock_guard<std::mutex> hold(mutex_);
    // find rather than operator[], which would insert a level of 0 and hide that none was ever
    // set.
    auto it = levels_.find(executor);
    return it == levels_.end() ? -1 : it->second;
}

bool ConsoleModel::Fixed(int executor) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return executor >= 1 && executor <= 15 && fixed_[executor];
}

}  // namespace surfmix::sim
