/*
 * Plays a console's command line to one TCP client at a time. Start launches a thread that loops
 * in Run: it accepts connections, turns received bytes into lines in OnBytes, answers them in
 * OnLine by queueing chunks, and writes due chunks in WriteSome. Other threads queue chunks, set
 * options and hooks, read the records or wait on changed_; while the loop runs they leave the
 * socket calls to it. mutex_ guards the queue, the records, the options and the hooks, and the
 * hooks are called without it.
 */
#include "tools/sim/console_sim.h"

#include <algorithm>
#include <chrono>

#include "console/socket.h"
#include "console/socket_api.h"

namespace surfmix::sim {
namespace {

// The platform's sockets directly: a test that makes the bridge's socket calls fail must not
// reach the console it talks to.
net::SocketApi& Api() {
    return net::PlatformSockets();
}

// A steady clock, so a change of the system time cannot shift when a queued chunk is due.
std::uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Folds ASCII letters alone, whatever the locale; other bytes, such as UTF-8 sequences, pass
// through unchanged.
std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The double-quoted arguments of a command line, in order.
std::vector<std::string> QuotedArguments(const std::string& line) {
    std::vector<std::string> args;
    std::size_t pos = 0;
    for (;;) {
        std::size_t open = line.find('"', pos);
        if (open == std::string::npos) break;
        std::size_t close = line.find('"', open + 1);
        // An argument whose closing quote is missing is dropped: login "a" "b yields just a, so
        // the login fails on the argument count. There is no escape for a quote inside an
        // argument.
        if (close == std::string::npos) break;
        args.push_back(line.substr(open + 1, close - open - 1));
        pos = close + 1;
    }
    return args;
}

// Sent as raw bytes. GreetingLocked converts it from a C string, so a zero byte added here would
// cut the banner off at that point.
const char kBanner[] =
    "\xFF\xFB\x01"  // Telnet: the server will echo
    "\x1b[0m\x1b[32m\n\r"
    "   +------------------------------+\n\r"
    "   |\x1b[1;33m   console command line sim   \x1b[0;32m|\n\r"
    "   +------------------------------+\x1b[0m\n\r"
    "\n\r"
    "\x1b[36mLogged in as User 'guest'\x1b[0m\n\r";

}  // namespace

ConsoleSim::ConsoleSim() : ConsoleSim(Options{}) {}
ConsoleSim::ConsoleSim(Options options) : options_(std::move(options)) {
    SocketLayerStart();
}

// Stop comes first because it closes sockets, which needs the socket layer still up.
ConsoleSim::~ConsoleSim() {
    Stop();
    SocketLayerStop();
}

// A second call while the thread exists returns true and ignores the new port and address. After
// Stop it may be called again.
bool ConsoleSim::Start(std::uint16_t port, const std::string& address) {
    if (thread_.joinable()) return true;
    net::Handle h = Api().OpenTcp();
    if (h == 0) return false;
    Api().SetOption(h, net::Option::ReuseAddress);
    std::uint16_t bound = 0;
    if (Api().Listen(h, Api().ParseAddress(address), port, &bound) != 0) {
        Api().Close(h);
        return false;
    }
    // The port really taken, which differs from the argument when that is 0. It and listen_ are
    // set before the thread starts, because Run uses listen_ without the lock.
    port_ = bound;
    listen_ = h;
    stop_ = false;
    thread_ = std::thread(&ConsoleSim::Run, this);
    return true;
}

// Must not be called from a hook: hooks run on the thread joined here. The lock is released before
// the join because Run needs it to see stop_, and the sockets are closed after the join so the
// loop cannot be using them. A repeated call finds nothing left to close.
void ConsoleSim::Stop() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> hold(mutex_);
    DropClient();
    if (listen_ != 0) Api().Close(listen_);
    listen_ = 0;
}

// Text already queued keeps its old content and pauses; the new options count from the next
// connection, received block or command line that reads them.
void ConsoleSim::SetOptions(const Options& options) {
    std::lock_guard<std::mutex> hold(mutex_);
    options_ = options;
}

ConsoleSim::Options ConsoleSim::GetOptions() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return options_;
}

// OnLine calls a copy of the hook, so the old one may still be running when this returns. What it
// captures must outlive that call.
void ConsoleSim::SetCommandHook(CommandHook hook) {
    std::lock_guard<std::mutex> hold(mutex_);
    command_hook_ = std::move(hook);
}

void ConsoleSim::SetReplyHook(ReplyHook hook) {
    std::lock_guard<std::mutex> hold(mutex_);
    reply_hook_ = std::move(hook);
}

void ConsoleSim::SetEchoHook(EchoHook hook) {
    std::lock_guard<std::mutex> hold(mutex_);
    echo_hook_ = std::move(hook);
}

void ConsoleSim::SetAnsweredHook(AnsweredHook hook) {
    std::lock_guard<std::mutex> hold(mutex_);
    answered_hook_ = std::move(hook);
}

// Passes over a reply that WriteSome has started, even if it is still waiting out its pause, and
// the pieces from a ReplyHook, which are not marked as replies. The text then becomes a chunk of
// its own at the end of the queue.
bool ConsoleSim::AppendToNextReply(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (client_ == 0) return false;
    for (Chunk& c : out_) {
        if (c.reply && !c.started) {
            c.data += text;
            return true;
        }
    }
    Chunk c;
    c.data = text;
    QueueLocked(std::move(c));
    return true;
}

// The caller holds mutex_. Queue takes the lock itself, so calling that one with the lock held
// would deadlock.
void ConsoleSim::QueueLocked(Chunk chunk) {
    out_.push_back(std::move(chunk));
    changed_.notify_all();
}

bool ConsoleSim::Queue(Chunk chunk) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (client_ == 0) return false;
    QueueLocked(std::move(chunk));
    return true;
}

bool ConsoleSim::Broadcast(const std::string& text) {
    Chunk c;
    c.data = text;
    return Queue(std::move(c));
}

bool ConsoleSim::SendSplit(const std::string& text, std::size_t at, int gap_ms) {
    // substr throws for a start past the end, so a split point beyond the text gives the whole
    // text and then an empty second chunk.
    at = std::min(at, text.size());
    std::lock_guard<std::mutex> hold(mutex_);
    if (client_ == 0) return false;
    Chunk first;
    first.data = text.substr(0, at);
    Chunk second;
    second.data = text.substr(at);
    second.pause_ms = gap_ms;
    QueueLocked(std::move(first));
    QueueLocked(std::move(second));
    return true;
}

bool ConsoleSim::Flood(std::size_t bytes, std::uint32_t seed) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (client_ == 0) return false;
    // The generator in WriteSome never leaves a state of 0 and would send nothing but zero bytes,
    // so seed 0 acts as seed 1. The same seed gives the same bytes again.
    flood_state_ = seed != 0 ? seed : 1;
    Chunk c;
    c.flood = bytes;
    QueueLocked(std::move(c));
    return true;
}

bool ConsoleSim::CloseConnection() {
    Chunk c;
    c.close = true;
    return Queue(std::move(c));
}

std::vector<std::string> ConsoleSim::Lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
}

std::string ConsoleSim::Raw() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return raw_;
}

int ConsoleSim::Connections() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return connections_;
}

bool ConsoleSim::Connected() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return client_ != 0;
}

std::size_t ConsoleSim::BytesSent() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return bytes_sent_;
}

// The connection and byte counts are kept, and so is a half-received line, which will appear in
// lines_ once its end arrives.
void ConsoleSim::ClearRecords() {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.clear();
    raw_.clear();
}

// Counts the lines recorded since the last ClearRecords, not since this call, so it returns at
// once if enough are there already.
bool ConsoleSim::WaitForLines(std::size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                             [&] { return lines_.size() >= count; });
}

bool ConsoleSim::WaitForRaw(const std::string& part, int timeout_ms) const {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                             [&] { return raw_.find(part) != std::string::npos; });
}

bool ConsoleSim::WaitForConnections(int count, int timeout_ms) const {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                             [&] { return connections_ >= count; });
}

// Also true at once when no client has connected yet; wait for the connection first.
bool ConsoleSim::WaitForDisconnect(int timeout_ms) const {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                             [&] { return client_ == 0; });
}

// Dropping the client empties the queue too, so true alone does not prove that the text was sent.
bool ConsoleSim::WaitForFlush(int timeout_ms) const {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                             [&] { return out_.empty(); });
}

std::string ConsoleSim::GreetingLocked() const {
    return options_.greeting ? kBanner : "";
}

// The caller holds mutex_. Queue and partial line go with the connection, so the next client gets
// no old text and its first command is not joined to a leftover. Replies discarded here never
// reach the AnsweredHook.
void ConsoleSim::DropClient() {
    if (client_ != 0) Api().Close(client_);
    client_ = 0;
    out_.clear();
    partial_.clear();
    last_end_ = 0;
    changed_.notify_all();
}

void ConsoleSim::Accept() {
    net::Handle h = Api().Accept(listen_);
    if (h == 0) return;
    // One thread does everything and WriteSome sends with mutex_ held, so a blocking send to a
    // client that stops reading would hang the loop and the threads that want the lock.
    Api().SetOption(h, net::Option::NonBlocking);
    std::lock_guard<std::mutex> hold(mutex_);
    DropClient();  // the newest connection is the one served
    client_ = h;
    ++connections_;
    if (!options_.silent) {
        Chunk greeting;
        greeting.data = GreetingLocked();
        if (!greeting.data.empty()) QueueLocked(std::move(greeting));
        if (options_.prompts) {
            Chunk prompt;
            prompt.pause_ms = options_.prompt_delay_ms;
            // With the greeting on, this chunk reads " [Channel]>Please login !" and a line end,
            // then " [Channel]>". The login request belongs to the prompt chunk, so turning
            // prompts off removes it as well.
            if (options_.greeting) prompt.data = std::string(kPrompt) + "Please login !\r\n";
            prompt.data += kPrompt;
            QueueLocked(std::move(prompt));
        }
    }
    changed_.notify_all();
}

void ConsoleSim::OnBytes(const char* data, std::size_t length) {
    // Lines are collected under the lock and answered after it is released, since OnLine locks
    // mutex_ again.
    std::vector<std::string> complete;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        raw_.append(data, length);
        for (std::size_t i = 0; i < length; ++i) {
            char c = data[i];
            if (c == '\r' || c == '\n') {
                // A different end character right after the first belongs to the same line end; an
                // equal one ends another, empty line. So "a\r\n\r\n" gives "a" and "", and "\n\n"
                // gives two empty lines.
                if (last_end_ != 0 && c != last_end_) {
                    last_end_ = 0;  // second half of CR LF or LF CR
                    continue;
                }
                last_end_ = c;
                lines_.push_back(partial_);
                complete.push_back(partial_);
                partial_.clear();
            } else {
                last_end_ = 0;
                partial_.push_back(c);
            }
        }
        // Tested after the whole block, so "exit\r" arriving together was already taken as a line
        // above and is not counted twice.
        if (options_.bare_exit && Lower(partial_) == "exit") {
            lines_.push_back(partial_);
            complete.push_back(partial_);
            partial_.clear();
        }
        changed_.notify_all();
    }
    for (const std::string& line : complete)
        OnLine(line);
}

void ConsoleSim::OnLine(const std::string& line) {
    Options options;
    CommandHook command_hook;
    ReplyHook reply_hook;
    EchoHook echo_hook;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        options = options_;
        command_hook = command_hook_;
        reply_hook = reply_hook_;
        echo_hook = echo_hook_;
    }
    // OnBytes has recorded the line by now; silence skips the hooks as well as the answer.
    if (options.silent) return;
    // Hooks run without the lock so they may call back into the simulator.
    std::vector<std::string> pieces;
    // These pieces ignore line_ms and are not reported to the AnsweredHook. Returning true with no
    // pieces leaves the command unanswered.
    if (reply_hook && reply_hook(line, pieces)) {
        std::lock_guard<std::mutex> hold(mutex_);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            Chunk c;
            c.data = pieces[i];
            c.pause_ms = i == 0 ? 0 : options.split_gap_ms;
            QueueLocked(std::move(c));
        }
        return;
    }
    const std::string prompt = options.prompts ? kPrompt : "";
    std::string reply;
    bool close = false;
    if (line.empty()) {
        reply = "\r\n" + prompt;
    } else if (Lower(line.substr(0, 6)) == "login ") {
        std::vector<std::string> args = QuotedArguments(line);
        // Names and passwords compare with case, unlike the command word. A bare "login" without
        // the space does not get here and is echoed like other commands.
        bool ok = args.size() == 2 && args[0] == options.user && args[1] == options.password;
        reply = "Executing : " + line + "\r\n";
        if (ok) {
            reply += "Logged in as User '" + args[0] + "'\r\n";
        } else {
            reply += "\x1b[31mError : " + line + "\r\nError #72: COMMAND NOT EXECUTED\x1b[0m\r\n";
        }
        reply += prompt;
    } else {
        const std::string echo = echo_hook ? echo_hook(line) : std::string();
        reply = "Executing : " + (echo.empty() ? line : echo) + "\r\n";
        if (command_hook) reply += command_hook(line);
        // The whole line must match, so "exit now" is an ordinary command. No prompt follows an
        // exit; the close is queued behind the reply so that the text goes out first.
        close = Lower(line) == "exit";
        if (!close) reply += prompt;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    if (client_ == 0) return;
    Chunk c;
    c.data = std::move(reply);
    c.reply = true;
    c.line = line;
    c.pause_ms = options.line_ms;
    QueueLocked(std::move(c));
    if (close) {
        Chunk end;
        end.close = true;
        QueueLocked(std::move(end));
    }
}

// Writes from the front of the queue until it is empty, a pause is pending or the socket is full.
// Returns true just when it dropped the client.
bool ConsoleSim::WriteSome(std::vector<std::string>* answered) {
    std::lock_guard<std::mutex> hold(mutex_);
    const std::uint64_t now = NowMs();
    while (client_ != 0 && !out_.empty()) {
        Chunk& c = out_.front();
        if (!c.started) {
            c.started = true;
            // The pause runs from the moment a chunk reaches the front, not from when it was
            // queued. With line_ms 50, two commands arriving together are answered about 50 and
            // 100 ms later.
            c.due = now + static_cast<std::uint64_t>(std::max(0, c.pause_ms));
        }
        if (now < c.due) return false;
        if (c.close) {
            // c refers into out_, which DropClient clears, so it must not be touched after this.
            DropClient();
            return true;
        }
        if (c.data.empty() && c.flood > 0) {
            // Random data is made one block at a time to keep memory small: a flood of 100000
            // bytes is sent as 65536 and then 34464.
            std::size_t n = std::min<std::size_t>(c.flood, 65536);
            c.data.resize(n);
            for (char& b : c.data) {
                flood_state_ ^= flood_state_ << 13;
                flood_state_ ^= flood_state_ >> 17;
                flood_state_ ^= flood_state_ << 5;
                b = static_cast<char>(flood_state_ & 0xFF);
            }
            c.flood -= n;
        }
        if (!c.data.empty()) {
            int n = Api().Send(client_, c.data.data(),
                               static_cast<int>(std::min<std::size_t>(c.data.size(), 1 << 20)));
            if (n < 0) {
                if (Api().WouldBlock()) return false;
                DropClient();
                return true;
            }
            bytes_sent_ += static_cast<std::size_t>(n);
            c.data.erase(0, static_cast<std::size_t>(n));
            // The socket took part of the data; the rest stays at the front of the queue for the
            // next pass.
            if (!c.data.empty()) return false;
        }
        if (c.flood == 0) {
            if (c.reply) answered->push_back(std::move(c.line));
            out_.pop_front();
            changed_.notify_all();
        }
    }
    return false;
}

void ConsoleSim::Run() {
    std::vector<char> buffer(65536);
    for (;;) {
        net::Handle client;
        bool want_write = false;
        // Nothing wakes the wait when another thread queues a chunk or sets stop_, so it is kept
        // to 5 ms. A chunk due in 3 ms shortens it to 3; one due in 40 leaves it at 5.
        int wait_ms = 5;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (stop_) break;
            client = client_;
            if (client != 0 && !out_.empty()) {
                const Chunk& c = out_.front();
                std::uint64_t now = NowMs();
                if (!c.started || c.due <= now) {
                    want_write = true;
                    wait_ms = 0;
                } else {
                    wait_ms = static_cast<int>(std::min<std::uint64_t>(5, c.due - now));
                }
            }
        }
        net::Readiness ready[2];
        ready[0].socket = listen_;
        int count = 1;
        if (client != 0) {
            ready[1].socket = client;
            ready[1].write = want_write;
            count = 2;
        }
        // A write that is due waits only until the socket can take it.
        if (Api().WaitAny(ready, count, want_write ? 5 : wait_ms) < 0) {
            // Keeps a wait that fails at once from spinning the processor.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (ready[0].readable) Accept();
        if (client != 0 && ready[1].readable) {
            int n = Api().Receive(client, buffer.data(), static_cast<int>(buffer.size()));
            if (n > 0) {
                OnBytes(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || !Api().WouldBlock()) {
                std::lock_guard<std::mutex> hold(mutex_);
                // Accept may have put a new client in place during this same pass; the end of the
                // old connection must not drop it.
                if (client_ == client) DropClient();
            }
        }
        std::vector<std::string> answered;
        WriteSome(&answered);
        AnsweredHook hook;
        if (!answered.empty()) {
            std::lock_guard<std::mutex> hold(mutex_);
            hook = answered_hook_;
        }
        if (hook) {
            // Runs on the loop's own thread, so a slow hook holds up reading and writing.
            for (const std::string& line : answered)
                hook(line);
        }
    }
}

}  // namespace surfmix::sim
