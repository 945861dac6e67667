// The simulated console behind the bridge: its command line (Telnet) and its MIDI ports, with
// executor levels that follow MSC SET, answers to "Exec n At + 0", fixed executors and page
// changes made on the console.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tools/sim/console_sim.h"
#include "tools/sim/midi_link_host.h"
#include "tools/sim/midi_sim.h"

namespace surfmix::sim {

struct ConsoleModelOptions {
    std::uint16_t telnet_port = 30000;
    std::string user = "Administrator";
    std::string password = "tepid";
    // JACK names of the console's MIDI output (the bridge's MSC_IN_DEV) and input (MSC_OUT_DEV).
    std::string midi_out_client = "In From MIDI Yoke";
    std::string midi_out_port = "  2";
    std::string midi_in_client = "Out To MIDI Yoke";
    std::string midi_in_port = "  1";
    // Report an executor's new level back on MIDI when the bridge sets it, as a console does.
    bool echo_levels = false;
    // How late that report comes, as from a busy console.
    int echo_delay_ms = 0;
    // When set, the MIDI ports are the test driver's devices on this link, named as a Windows
    // user sees them ("<client>:<port>", e.g. "In From MIDI Yoke:  2"), instead of JACK's.
    MidiLinkHost* link = nullptr;
    // When set (Linux), the MIDI ports are this one raw MIDI device both ways instead.
    std::string raw_midi_device;
    // When udp_in_port is set, the console's MSC goes over the network instead (MSC over
    // Ethernet): it listens at udp_address:udp_in_port and sends to udp_to:udp_out_port.
    std::string udp_address = "127.0.0.1";
    std::uint16_t udp_in_port = 0;
    std::uint16_t udp_out_port = 0;
    std::string udp_to = "127.0.0.1";
    bool udp_length_less_one = false;
    // The address the command line listens at.
    std::string telnet_address = "127.0.0.1";
};

class ConsoleModel {
  public:
    explicit ConsoleModel(ConsoleModelOptions options);
    ~ConsoleModel();
    bool Start(std::string* error);
    void Stop();

    // From now on every level the bridge sets is reported back `delay_ms` later (< 0: never).
    void SetEcho(int delay_ms);

    // Console-side actions.
    // The level changes on the console: SET out, with a fade time when one is given.
    void MoveExecutor(Executor executor, int value,
                      const std::optional<MscTime>& fade = std::nullopt);
    void PageUp();
    void PageDown();
    void GoToPage(int page);
    // The same, from a console whose terminal output also clears the screen, homes the cursor,
    // sets its window title, erases the line and leaves a lone ESC before the page line, in two
    // writes cut inside an escape sequence.
    void GoToPageAmidTerminalCodes(int page);
    // `times` presses of page + (step 1) or page - (step -1), printed in one piece.
    void PressPages(int step, int times);
    // A page chosen on the console whose line is printed in one piece with the next answer to a
    // command line still to be written (with the set-up's answers while the console is busy).
    void GoToPageWithNextAnswer(int page);
    // The operator enters a command on the console, printed as executed ("Executing : Store
    // Page 5"). Page and FaderPage move its page; commands that only name a page, ButtonPage
    // and ChannelPage leave it. With `with_next_answer` printed as GoToPageWithNextAnswer does.
    void Execute(const std::string& command, bool with_next_answer = false);
    // The page changes without a word (the console restarted on another page while away).
    void SetPage(int page);
    // The console prints the set-up's "FaderPage $FADERPAGE" back with its page resolved
    // ("Executing : FaderPage 7").
    void NamePageAtSetUp(bool names);

    int Page() const;
    int Level(Executor executor) const;  // -1 when never set
    bool Fixed(int executor) const;      // executor 1..15 of page 1
    ConsoleSim& Telnet() { return telnet_; }
    ConsoleMidiSim& Midi() { return midi_; }
    std::function<void(const std::string&)> log;

  private:
    std::string OnCommand(const std::string& line);
    void OnAnswered(const std::string& line);
    std::string Echo(const std::string& line);
    void Log(const std::string& text);
    void OnSet(Executor executor, int value);
    void RunEchoes();
    void StopEchoes();

    ConsoleModelOptions options_;
    ConsoleSim telnet_;
    ConsoleMidiSim midi_;
    mutable std::mutex mutex_;
    int page_ = 1;
    bool names_page_ = false;
    std::map<Executor, int> levels_;
    std::array<bool, 16> fixed_{};

    // Reports waiting for their time, oldest first; a thread of their own sends them, so the
    // MIDI transport's thread that hands over the bridge's SET never waits.
    struct PendingEcho {
        Clock::time_point due;
        Executor executor;
        int value = 0;
    };
    std::atomic<int> echo_delay_ms_{-1};
    std::mutex echo_mutex_;
    std::condition_variable echo_cv_;
    std::deque<PendingEcho> echoes_;
    bool echo_stop_ = false;
    std::thread echo_thread_;
};

}  // namespace surfmix::sim
