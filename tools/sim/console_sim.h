// A console command line on loopback TCP for tests and demos: greeting, login, prompt, an echo
// of every command, and console-side events on demand (page feedback, close, silence, floods,
// text split across two writes). It records every command line and the raw bytes it received.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/socket_api.h"

namespace surfmix::sim {

class ConsoleSim {
  public:
    static constexpr const char* kPrompt = " [Channel]>";

    struct Options {
        std::string user = "administrator";
        std::string password = "admin";
        bool greeting = true;     // Telnet echo offer, banner, "Please login !"
        bool prompts = true;      // false: never anything containing the prompt
        int prompt_delay_ms = 0;  // pause before the first prompt after connecting
        bool silent = false;      // send nothing at all; commands are still recorded
        int split_gap_ms = 40;    // pause between the pieces of a split reply
        bool bare_exit = false;   // "exit" without a line end is a command line too (and closes)
        int line_ms = 0;  // a busy console: each reply is written this long after the one before
    };

    // Extra output after the echo of a command (before the prompt).
    using CommandHook = std::function<std::string(const std::string& line)>;
    // Replaces the whole reply to a command: return true and fill pieces (each one write).
    using ReplyHook =
        std::function<bool(const std::string& line, std::vector<std::string>& pieces)>;
    // The command as the console prints it back after "Executing : " (its variables resolved);
    // the line itself when there is no hook or it returns nothing.
    using EchoHook = std::function<std::string(const std::string& line)>;
    // Runs once the reply to a command line has been written: the console has done the command
    // (outside the simulator's lock, so it may call back into it).
    using AnsweredHook = std::function<void(const std::string& line)>;

    ConsoleSim();
    explicit ConsoleSim(Options options);
    ~ConsoleSim();
    ConsoleSim(const ConsoleSim&) = delete;
    ConsoleSim& operator=(const ConsoleSim&) = delete;

    // Listens on address:port (0 picks a free port). False when it cannot listen.
    bool Start(std::uint16_t port = 0, const std::string& address = "127.0.0.1");
    void Stop();
    std::uint16_t Port() const { return port_; }

    void SetOptions(const Options& options);
    Options GetOptions() const;
    void SetCommandHook(CommandHook hook);
    void SetReplyHook(ReplyHook hook);
    void SetEchoHook(EchoHook hook);
    void SetAnsweredHook(AnsweredHook hook);

    // Console-side events for the connected client; false when none is connected.
    bool Broadcast(const std::string& text);
    bool SendSplit(const std::string& text, std::size_t at, int gap_ms);
    bool Flood(std::size_t bytes, std::uint32_t seed = 1);
    bool CloseConnection();  // after everything queued before it has been written
    // Text written in one piece with the next reply not written yet (printed together with the
    // answer to a command line); broadcast when no reply waits.
    bool AppendToNextReply(const std::string& text);

    // Records.
    std::vector<std::string> Lines() const;  // command lines as the console splits them
    std::string Raw() const;                 // every byte received, in order
    int Connections() const;                 // connections accepted so far
    bool Connected() const;
    std::size_t BytesSent() const;
    void ClearRecords();

    // Waits (at most timeout_ms) for a condition on the records; true when it came true.
    bool WaitForLines(std::size_t count, int timeout_ms) const;
    bool WaitForRaw(const std::string& part, int timeout_ms) const;
    bool WaitForConnections(int count, int timeout_ms) const;
    bool WaitForDisconnect(int timeout_ms) const;
    // Everything queued has been written to the client.
    bool WaitForFlush(int timeout_ms) const;

  private:
    struct Chunk {
        std::string data;
        std::size_t flood = 0;  // bytes of random data still to produce
        int pause_ms = 0;       // wait before writing this chunk
        bool close = false;     // close the connection here
        bool started = false;
        std::uint64_t due = 0;  // steady-clock ms when it may be written
        bool reply = false;     // the reply to `line`
        std::string line;
    };

    void Run();
    void Accept();
    void Serve();
    void DropClient();
    void OnBytes(const char* data, std::size_t length);
    void OnLine(const std::string& line);
    void QueueLocked(Chunk chunk);
    bool Queue(Chunk chunk);
    // Lines whose reply it wrote go to *answered.
    bool WriteSome(std::vector<std::string>* answered);
    std::string GreetingLocked() const;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Options options_;
    CommandHook command_hook_;
    ReplyHook reply_hook_;
    EchoHook echo_hook_;
    AnsweredHook answered_hook_;
    std::deque<Chunk> out_;
    std::vector<std::string> lines_;
    std::string raw_;
    std::string partial_;
    char last_end_ = 0;  // the line end just seen, so its CR LF / LF CR partner is skipped
    int connections_ = 0;
    std::size_t bytes_sent_ = 0;
    std::uint32_t flood_state_ = 1;

    net::Handle listen_ = 0;  // 0 none
    net::Handle client_ = 0;
    std::uint16_t port_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace surfmix::sim
