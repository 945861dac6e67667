// The whole program, headless: RunBridge over the scripted toolkit, the in-memory MIDI driver and
// the console simulator on loopback. One journal takes the windows, the port operations and the
// console's command lines in the order they happen, so start-up and shutdown orders that span
// the three peers can be compared as one list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/main_window.h"
#include "app/startup.h"
#include "console/exchange.h"
#include "console/link.h"
#include "console/socket.h"
#include "core/clock.h"
#include "core/state.h"
#include "drivers/fake/device_fake.h"
#include "midi/ports.h"
#include "settings/settings.h"
#include "tests/console/hanging_connect.h"
#include "tools/sim/console_sim.h"
#include "ui/ui_script.h"

namespace surfmix {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using ui::ScriptedToolkit;

constexpr int kSurface = 0;  // device index of the surface, in and out
constexpr int kConsole = 1;  // device index of the console's MIDI, in and out
constexpr auto kWait = std::chrono::seconds(10);
constexpr int kWaitMs = 10000;

constexpr const char* kLinkWindow = "MA2 Link...";
constexpr const char* kFatalText =
    "So, we can't continue because not all the MIDI ports required (MIDI ports for MA2 in & out, "
    "and MIDI ports for BCF-2000 in & out) could not be opened, or you didn't select them.  "
    "That's pretty fucked up, maybe RTFM and try again.\r\n\r\nCheers,\r\n     Wendo";
// Where the messages say the settings file is: the program's own words on Windows, the file's
// full path in the current directory on Linux (the menu starts the program in a hidden folder).
std::string NewFileText() {
#ifdef _WIN32
    return "A new settings file called 'Surfmix.ini' has been created in the directory where this "
           "program was run. Please edit this file with notepad to update your credentials and IP "
           "address for your MA2 console, then run Surfmix.exe again.";
#else
    const std::string path = (std::filesystem::current_path() / "Surfmix.ini").string();
    return "A new settings file called 'Surfmix.ini' has been created at\r\n" + path +
           "\r\n\r\nPlease edit this file with a text editor (in a terminal: nano '" + path +
           "') to update your credentials and IP address for your MA2 console, then start Surfmix "
           "again.";
#endif
}
std::string LoginFixLine() {
#ifdef _WIN32
    return "Then update the setting in 'Surfmix.ini' file (in this programs directory) As "
           "appropriate.";
#else
    return "Then update the setting in '" +
           (std::filesystem::current_path() / "Surfmix.ini").string() +
           "' with a text editor As appropriate, and start Surfmix again (it reads that file only "
           "at start).";
#endif
}

// Shutdown, from the close of the main window to RunBridge's return, stays well inside this
// bound. Past it a watchdog fails the test: RunBridge ends the process with exit code 0 when it
// cannot bring the dispatcher to an end (2.1 s after the close at the earliest), and a test must
// not pass by vanishing.
constexpr int kShutdownBoundMs = 1500;

std::atomic<std::uint32_t> g_ticks{0};
std::uint32_t ManualTicks() {
    return g_ticks.load();
}

void NoPause(int) {}

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

bool WaitUntil(const std::function<bool()>& done, int timeout_ms = kWaitMs) {
    auto start = Clock::now();
    while (!done()) {
        if (MsSince(start) > timeout_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

Bytes Short(std::uint8_t status, std::uint8_t d1, std::uint8_t d2) {
    return {status, d1, d2};
}

// An 11-byte MSC SET for executor `executor` (1-based) of `page`, as the console reads and sends
// it.
Bytes MscSet(int page, int executor, int value) {
    return {0xF0,
            0x7F,
            0x7F,
            0x02,
            0x01,
            0x06,
            static_cast<std::uint8_t>(executor - 1),
            static_cast<std::uint8_t>(page),
            static_cast<std::uint8_t>(value & 0x7F),
            static_cast<std::uint8_t>((value >> 7) & 0x7F),
            0xF7};
}

// What the surface receives for one motor fader: NRPN on channel 10, then the coarse controller.
void AppendFaderFeedback(std::vector<Bytes>& out, int fader, int level) {
    const auto f = static_cast<std::uint8_t>(fader);
    out.push_back(Short(0xB9, 99, 0));
    out.push_back(Short(0xB9, 98, f));
    out.push_back(Short(0xB9, 6, static_cast<std::uint8_t>(level >> 7)));
    out.push_back(Short(0xB9, 38, static_cast<std::uint8_t>(level & 0x7F)));
    out.push_back(Short(0xBF, f, static_cast<std::uint8_t>(level >> 7)));
}

std::string FixText(const std::set<int>& on) {
    std::string text;
    for (int n = 1; n <= 15; ++n) {
        text += (on.count(n) ? "Fix On Executor 1.1." : "Fix Off Executor 1.1.") +
                std::to_string(n) + " ; ";
    }
    return text;
}

void WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream f(name, std::ios::binary | std::ios::trunc);
    f << bytes;
}

// The file's lines, each of which must end in CR LF.
std::vector<std::string> ReadCrLfLines(const std::string& name) {
    std::ifstream f(name, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = all.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(all.substr(start, end - start));
    }
    if (start != all.size()) lines.push_back("<no CR LF>" + all.substr(start));
    return lines;
}

class Journal {
  public:
    void Add(std::string entry) {
        std::lock_guard<std::mutex> hold(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> Entries() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return entries_;
    }
    // Position of the first entry equal to `entry`, or -1.
    int IndexOf(const std::string& entry) const {
        auto all = Entries();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i] == entry) return static_cast<int>(i);
        }
        return -1;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// The scripted toolkit, with its window life and messages also written to the journal.
class JournalToolkit : public ScriptedToolkit {
  public:
    explicit JournalToolkit(Journal& journal) : journal_(journal) {}
    std::function<void(const std::string& title)> on_open;  // main thread, after the open

    bool Init() override {
        journal_.Add("Init");
        return ScriptedToolkit::Init();
    }
    void Teardown() override {
        journal_.Add("Teardown");
        ScriptedToolkit::Teardown();
    }
    ui::Handle MakeFont(const std::string& face, int points) override {
        journal_.Add("Font " + face + " " + std::to_string(points));
        return ScriptedToolkit::MakeFont(face, points);
    }
    ui::Answer ShowMessage(const std::string& title, const std::string& text,
                           ui::Buttons buttons) override {
        journal_.Add("Message " + title);
        return ScriptedToolkit::ShowMessage(title, text, buttons);
    }
    ui::Handle OpenWindow(int number, ui::Rect client, const std::string& title,
                          ui::WindowStyle style) override {
        ui::Handle h = ScriptedToolkit::OpenWindow(number, client, title, style);
        journal_.Add("OpenWindow " + title);
        if (on_open) on_open(title);
        return h;
    }
    void CloseWindow(ui::Handle window) override {
        for (const auto& w : Windows()) {
            if (w.handle == window && w.open) journal_.Add("CloseWindow " + w.title);
        }
        ScriptedToolkit::CloseWindow(window);
    }
    void SetState(ui::Handle control, int state) override {
        for (const auto& w : Windows()) {
            for (const auto& c : ControlsOf(w.handle)) {
                if (c.handle == control) {
                    journal_.Add("SetState " + std::to_string(c.number) + " " +
                                 std::to_string(state));
                }
            }
        }
        ScriptedToolkit::SetState(control, state);
    }

  private:
    Journal& journal_;
};

// The page-initialisation and executor texts are single sends of many lines. The simulated
// console answers such a text once, after its first line: that reply ends the sender's exchange,
// and nothing is left over for the listener. (Echoes of the other lines would reach the listener
// spread over tens of milliseconds, and page feedback read together with the echo of "Exec 2 ..."
// is judged as one text, which names page 2.) Only the first line is causally ordered against
// the sender's next step, so the rest stays out of the journal; the simulator records every line.
bool IsFollowOnLine(const std::string& line) {
    if (line.empty()) return true;
    return line.rfind("Exec ", 0) == 0 && line.rfind("Exec 1 ", 0) != 0;
}

class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_dir_ = fs::current_path();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name) {
            if (c == '/') c = '-';
        }
        dir_ =
            fs::temp_directory_path() / ("surfmix-program-" + name + "-" +
                                         std::to_string(Clock::now().time_since_epoch().count()));
        fs::create_directories(dir_);
        fs::current_path(dir_);

        driver_.SetInputs({"BCF2000", "In From MIDI Yoke:  2"});
        driver_.SetOutputs({"BCF2000", "Out To MIDI Yoke:  1"});
        driver_.on_call = [this](const std::string& op, midi::MidiHandle, int index) {
            return OnMidiCall(op, index);
        };
        midi::SetDriver(&driver_);
        ui::SetUi(&toolkit_);
        SetLinkPause(&NoPause);

        ASSERT_TRUE(sim_.Start());
        console_port_ = sim_.Port();
        sim_.SetReplyHook([this](const std::string& line, std::vector<std::string>&) {
            if (IsFollowOnLine(line)) return true;  // answered with the first line, see above
            journal_.Add("console: " + line);
            return false;  // the simulator answers as usual
        });
    }

    void TearDown() override {
        sim_.Stop();
        ResetConsoleLink();
        SetLinkPause(nullptr);
        SetTickSource(nullptr);
        midi::SetDriver(nullptr);
        ui::SetUi(nullptr);
        fs::current_path(previous_dir_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Called before every operation of the MIDI driver, on whichever thread makes it.
    midi::MidiResult OnMidiCall(const std::string& op, int index) {
        static const std::set<std::string> kPortOps = {"InOpen",  "InStart", "OutOpen", "InStop",
                                                       "InReset", "InClose", "OutClose"};
        if (kPortOps.count(op) == 0) return midi::kNoError;
        const bool open = op == "InOpen" || op == "OutOpen";
        // Start-up clears the link state, console port included, before the ports open.
        if (op == "InOpen" && index == 0) SetConsolePort(console_port_);
        if (op == "InStop" && !closing_ports_) {
            closing_ports_ = true;
            NoteLinkAtPortClose();
        }
        journal_.Add("midi: " + op + (open ? " " + std::to_string(index) : ""));
        if (open && op == fail_op_ && index == fail_index_) return midi::kErrorAllocated;
        return midi::kNoError;
    }

    // What the link had done by the time the ports start closing. A link that came up, was not
    // lost and was not cut short by shutdown has said "exit" 100 ms before; give the simulator
    // time to read it.
    void NoteLinkAtPortClose() {
        const bool exit_due = journal_.IndexOf("console: FaderPage $FADERPAGE") >= 0 &&
                              journal_.IndexOf("Message MA2-Link") < 0 &&
                              !ConsoleExchangesAborted();
        if (exit_due) sim_.WaitForRaw("exit", kWaitMs);
        const std::string raw = sim_.Raw();
        if (raw.size() >= 4 && raw.compare(raw.size() - 4, 4, "exit") == 0) {
            journal_.Add("console: exit");
        }
        if (!IsLinkUp() && Load(SocketState.SocketConnected) == 0) journal_.Add("link down");
    }

    void WriteSettings(const std::string& extra = "") {
        WriteFile(kSettingsFile,
                  "[Surfmix]\r\nUser = administrator\r\nPassword = admin\r\n" + extra);
    }

    // Surface fader `fader` (0-based) moved to the 14-bit position `raw`, as NRPN on channel 1.
    void MoveFader(int fader, int raw) {
        driver_.InjectShortBytes(kSurface, 0xB0, 99, 0);
        driver_.InjectShortBytes(kSurface, 0xB0, 98, static_cast<std::uint8_t>(fader));
        driver_.InjectShortBytes(kSurface, 0xB0, 6, static_cast<std::uint8_t>(raw >> 7));
        driver_.InjectShortBytes(kSurface, 0xB0, 38, static_cast<std::uint8_t>(raw & 0x7F));
        driver_.WaitIdle();
    }

    std::vector<Bytes> SentBytes(int device) const {
        std::vector<Bytes> out;
        for (const auto& s : driver_.SentTo(device))
            out.push_back(s.bytes);
        return out;
    }

    // A page change made on the console, as its command-line feedback.
    void ConsolePageFeedback(int page) {
        EXPECT_TRUE(sim_.Broadcast("Executing : Page " + std::to_string(page) + "\r\n"));
    }

    // Page-initialisation texts the console has received (their last line, without the blank
    // that the start-up executor text has before its line end).
    int PageInits() const {
        int n = 0;
        for (const auto& line : sim_.Lines())
            n += line == "Exec 30 At + 0";
        return n;
    }

    // Runs the program on this thread, under the shutdown watchdog.
    int RunProgram() {
        std::atomic<bool> returned{false};
        std::thread watchdog([&] {
            while (!returned.load()) {
                const long long closed = closed_at_ms_.load();
                if (closed != 0 && NowMs() - closed > kShutdownBoundMs) {
                    std::fputs("shutdown did not end within the bound after the close\n", stderr);
                    std::abort();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const int code = RunBridge();
        returned = true;
        watchdog.join();
        return code;
    }

    static long long NowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   Clock::now().time_since_epoch())
            .count();
    }

    // The close box of the main window; starts the shutdown watchdog.
    ui::Event CloseMain() {
        closed_at_ms_ = NowMs();
        ui::Event e;
        e.kind = ui::EventKind::Close;
        e.window = MainWindow;
        return e;
    }

    // A step that notes itself in the journal, then clicks control `number` of the main window.
    ScriptedToolkit::Step ClickStep(int number, const std::string& note) {
        return [this, number, note](ScriptedToolkit& t) {
            journal_.Add(note);
            return ScriptedToolkit::Click(number)(t);
        };
    }

    ScriptedToolkit::Step CloseStep() {
        return [this](ScriptedToolkit&) {
            journal_.Add("close");
            return CloseMain();
        };
    }

    Journal journal_;
    JournalToolkit toolkit_{journal_};
    midi::FakeMidiDriver driver_;
    sim::ConsoleSim sim_;
    std::uint16_t console_port_ = 0;
    std::string fail_op_;
    int fail_index_ = -100;
    bool closing_ports_ = false;
    std::atomic<long long> closed_at_ms_{0};
    fs::path dir_;
    fs::path previous_dir_;
};

TEST_F(ProgramTest, StartsUpRunsTheMainWindowAndShutsDownInOrder) {
    WriteSettings("FIX_1 = 5\r\nFIX_2 = -1\r\n");
    toolkit_.on_open = [this](const std::string& title) {
        if (title == kLinkWindow) {
            // Moved while the link dialog is open: the event has to wait for the dispatcher.
            MoveFader(5, 15383);
            journal_.Add("surface fader 5 moved");
        } else if (title == kMainWindowTitle) {
            journal_.Add("MIDI to the console so far: " +
                         std::to_string(driver_.SentTo(kConsole).size()));
        }
    };
    toolkit_.Then([this](ScriptedToolkit& t) {
        EXPECT_TRUE(driver_.WaitForSent(kConsole, 1, kWait));
        return ClickStep(3, "click checkbox 3")(t);
    });
    toolkit_.Then(ClickStep(kLicenceButton, "click WTFPL"));
    toolkit_.Then(ClickStep(kSaveButton, "click Save"));
    toolkit_.Then(CloseStep());

    EXPECT_EQ(RunProgram(), 0);

    const std::string fix_again =
        "Fix On Executor 1.1.2 ; Fix On Executor 1.1.3 ; Fix On Executor 1.1.4 ; ";
    std::vector<std::string> expected = {
        "Init",
        "Font Verdana 24",
        "Font Verdana 12",
        "Font Verdana 10",
        "midi: InOpen 0",
        "midi: InStart",
        "midi: OutOpen 0",
        "midi: InOpen 1",
        "midi: InStart",
        "midi: OutOpen 1",
        "OpenWindow MA2 Link...",
        "surface fader 5 moved",
        "console: Login \"administrator\" \"admin\"",
        "CloseWindow MA2 Link...",
        "console: FaderPage $FADERPAGE",
        "console: " + FixText({2, 3}),
        "console: SetUserVar ENC_RES At 1",
        "console: Exec 1 At + 0 ",
        "OpenWindow 911 = Doveze Vuz",
        "MIDI to the console so far: 0",
        "SetState 1 1",
        "SetState 2 1",
        "click checkbox 3",
        // FIX_1 = 5 and FIX_2 = -1 become 1 at the first control event and are sent again.
        "console: " + fix_again,
        "click WTFPL",
        "click Save",
        "close",
        "console: exit",
        "link down",
        "midi: InStop",
        "midi: InReset",
        "midi: InClose",
        "midi: InStop",
        "midi: InReset",
        "midi: InClose",
        "midi: OutClose",
        "midi: OutClose",
        "CloseWindow 911 = Doveze Vuz",
        "Teardown",
    };
    EXPECT_EQ(journal_.Entries(), expected);

    // Every line the console got, the follow-on lines of the executor text included.
    std::vector<std::string> lines = {"Login \"administrator\" \"admin\"", "FaderPage $FADERPAGE",
                                      FixText({2, 3}), "SetUserVar ENC_RES At 1"};
    for (int n = 1; n <= 30; ++n)
        lines.push_back("Exec " + std::to_string(n) + " At + 0 ");
    lines.push_back("");
    lines.push_back(fix_again);
    EXPECT_EQ(sim_.Lines(), lines);

    // The move made during the link dialog: fader 5 at the top of the usable range.
    EXPECT_EQ(SentBytes(kConsole), std::vector<Bytes>{MscSet(1, 6, 16383)});
    EXPECT_TRUE(SentBytes(kSurface).empty());

    // The main window: its place, and the controls in creation order.
    ScriptedToolkit::Window main{};
    for (const auto& w : toolkit_.Windows()) {
        if (w.title == kMainWindowTitle) main = w;
    }
    EXPECT_EQ(main.number, 0);
    EXPECT_EQ(main.style, ui::WindowStyle::Main);
    EXPECT_EQ(main.client.x, 259);
    EXPECT_EQ(main.client.y, 127);
    EXPECT_EQ(main.client.w, 638);
    EXPECT_EQ(main.client.h, 174);
    std::vector<int> numbers;
    for (const auto& c : toolkit_.ControlsOf(main.handle))
        numbers.push_back(c.number);
    std::vector<int> order = {15, 16};
    for (int n = 0; n <= 14; ++n)
        order.push_back(n);
    for (int n = 17; n <= 27; ++n)
        order.push_back(n);
    EXPECT_EQ(numbers, order);

    auto urls = toolkit_.OpenedUrls();
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_NE(urls[0].find("README.html#licence"), std::string::npos) << urls[0];

    // Save rewrote the short hand-made file in the full layout with the new flags.
    auto file = ReadCrLfLines(kSettingsFile);
    ASSERT_EQ(file.size(), 46u);
    EXPECT_EQ(file[0], "[Surfmix]");
    EXPECT_EQ(file[5], "IP_Address = 127.0.0.1");
    EXPECT_EQ(file[7], "User = administrator");
    EXPECT_EQ(file[9], "Password = admin");
    EXPECT_EQ(file[12], "MSC_IN_DEV = In From MIDI Yoke:  2");
    EXPECT_EQ(file[13], "MSC_OUT_DEV = Out To MIDI Yoke:  1");
    for (int n = 0; n < 30; ++n) {
        int v = (n >= 1 && n <= 3) ? 1 : 0;
        EXPECT_EQ(file[16 + n], "FIX_" + std::to_string(n) + " = " + std::to_string(v));
    }
    EXPECT_TRUE(toolkit_.Messages().empty());
    EXPECT_FALSE(driver_.IsInOpen(kSurface));
    EXPECT_FALSE(driver_.IsOutOpen(kConsole));
}

TEST_F(ProgramTest, FaderAndPageRoadsBetweenSurfaceAndConsole) {
    WriteSettings();
    // The hold-off is judged on the tick count: a hand-moved clock makes "within 200 ms" exact.
    g_ticks = 5000;
    SetTickSource(&ManualTicks);

    toolkit_.Then([this](ScriptedToolkit&) {
        // A new page chosen on the console: the console sets its executors up, the surface
        // gets nothing.
        ConsolePageFeedback(2);
        EXPECT_TRUE(WaitUntil([this] { return PageInits() == 1; }));
        EXPECT_EQ(Load(CurrentPage), 2);

        // Surface fader 3 on page 2 reaches the console as the MSC SET of executor 2.4, kept
        // under executor index 33.
        MoveFader(3, 8192);
        EXPECT_TRUE(driver_.WaitForSent(kConsole, 1, kWait));
        EXPECT_EQ(SentBytes(kConsole), std::vector<Bytes>{MscSet(2, 4, 8192)});
        EXPECT_EQ(Load(FaderStore[33]), 8192);

        // The console answers inside the hold-off: only the coarse message reaches the surface.
        driver_.InjectSysEx(kConsole, MscSet(2, 4, 5000));
        EXPECT_TRUE(driver_.WaitForSent(kSurface, 1, kWait));
        // Once the hold-off is over the motor is shown that level (not where the hand left it),
        // then moves with the next one.
        g_ticks += 250;
        driver_.InjectSysEx(kConsole, MscSet(2, 4, 6000));
        EXPECT_TRUE(driver_.WaitForSent(kSurface, 10, kWait));
        std::vector<Bytes> feedback = {Short(0xBF, 3, 5000 >> 7)};
        AppendFaderFeedback(feedback, 3, 5000);
        feedback.pop_back();  // the level held back goes to the motor alone
        AppendFaderFeedback(feedback, 3, 6000);
        EXPECT_EQ(SentBytes(kSurface), feedback);
        EXPECT_EQ(Load(FaderStore[33]), 6000);

        // Page 1 has not been shown yet either; page 2 then comes back from the store.
        ConsolePageFeedback(1);
        EXPECT_TRUE(WaitUntil([this] { return PageInits() == 2; }));
        {
            // Output that arrives while the dispatcher's exchange still waits for its prompt is
            // that exchange's to read: let it end first.
            std::lock_guard<std::recursive_mutex> hold(ConsoleLock);
        }
        ConsolePageFeedback(2);
        EXPECT_TRUE(driver_.WaitForSent(kSurface, feedback.size() + 150, kWait));
        for (int i = 0; i < 30; ++i)
            AppendFaderFeedback(feedback, i, i == 3 ? 6000 : 1000);
        EXPECT_EQ(SentBytes(kSurface), feedback);
        EXPECT_EQ(PageInits(), 2);
        EXPECT_EQ(Load(CurrentPage), 2);
        EXPECT_EQ(Load(FaderStore[30]), 1000);  // levels are clamped in the store as sent
        return CloseMain();
    });

    EXPECT_EQ(RunProgram(), 0);
    EXPECT_EQ(SentBytes(kConsole).size(), 1u);
    EXPECT_TRUE(toolkit_.Messages().empty());
}

TEST_F(ProgramTest, WithoutSettingsFileWritesOneSaysSoAndGoesOnWithDefaults) {
    auto options = sim_.GetOptions();
    options.user = "Administrator";
    options.password = "tepid";
    sim_.SetOptions(options);
    toolkit_.Then(CloseStep());

    EXPECT_EQ(RunProgram(), 0);

    auto messages = toolkit_.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "Surfmix");
    EXPECT_EQ(messages[0].text, NewFileText());
    EXPECT_EQ(messages[0].buttons, ui::Buttons::Ok);

    // Told after the fonts and before the ports; start-up then runs on with the defaults.
    int fonts = journal_.IndexOf("Font Verdana 10");
    int message = journal_.IndexOf("Message Surfmix");
    int ports = journal_.IndexOf("midi: InOpen 0");
    int login = journal_.IndexOf("console: Login \"Administrator\" \"tepid\"");
    int window = journal_.IndexOf("OpenWindow 911 = Doveze Vuz");
    EXPECT_TRUE(fonts >= 0 && fonts < message && message < ports && ports < login && login < window)
        << fonts << " " << message << " " << ports << " " << login << " " << window;

    auto file = ReadCrLfLines(kSettingsFile);
    ASSERT_EQ(file.size(), 46u);
    EXPECT_EQ(file[0], "[Surfmix]");
    EXPECT_EQ(file[5], "IP_Address = 127.0.0.1");
    EXPECT_EQ(file[45], "FIX_29 = 0");
}

struct PortFailure {
    const char* op;
    int index;
    const char* title;  // the port step's own message, shown before the fatal one
};

class PortFailureTest : public ProgramTest, public ::testing::WithParamInterface<PortFailure> {};

TEST_P(PortFailureTest, EndsWithTheFatalMessageAndNoWindow) {
    WriteSettings();
    fail_op_ = GetParam().op;
    fail_index_ = GetParam().index;

    // A start that could not work is a failure to scripts and service managers as well.
    EXPECT_EQ(RunProgram(), 1);

    auto messages = toolkit_.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].title, GetParam().title);
    EXPECT_EQ(messages[1].title, "Now where's my hammer?");
    EXPECT_EQ(messages[1].text, kFatalText);
    EXPECT_EQ(messages[1].buttons, ui::Buttons::Ok);
    EXPECT_TRUE(toolkit_.Windows().empty());
    EXPECT_EQ(sim_.Connections(), 0);
    auto entries = journal_.Entries();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[entries.size() - 2], "Message Now where's my hammer?");
    EXPECT_EQ(entries.back(), "Teardown");

    // The process end would release what was opened; here the test does.
    if (midi::ConsoleMidiIn.load() != 0) midi::CloseMidiPorts();
}

INSTANTIATE_TEST_SUITE_P(FirstAndLastPort, PortFailureTest,
                         ::testing::Values(PortFailure{"InOpen", 0, "Now where's my hammer?"},
                                           PortFailure{"OutOpen", 1, "I aint avin it!"}));

struct DeclinedLink {
    bool refuse_connection;             // nothing listens; otherwise the login is rejected
    std::vector<std::string> messages;  // titles, each answered No
};

class DeclinedLinkTest : public ProgramTest, public ::testing::WithParamInterface<DeclinedLink> {};

TEST_P(DeclinedLinkTest, RunsWithMidiOnly) {
    WriteSettings();
    if (GetParam().refuse_connection) {
        sim::ConsoleSim gone;
        ASSERT_TRUE(gone.Start());
        console_port_ = gone.Port();
    } else {
        auto options = sim_.GetOptions();
        options.password = "something else";
        sim_.SetOptions(options);
    }
    toolkit_.default_yes_no = ui::Answer::No;

    Clock::time_point clicked;
    long long command_ms = -1;
    toolkit_.Then([&](ScriptedToolkit& t) {
        // The surface still reaches the console over MIDI.
        MoveFader(7, 8192);
        EXPECT_TRUE(driver_.WaitForSent(kConsole, 1, kWait));
        clicked = Clock::now();
        return ScriptedToolkit::Click(0)(t);
    });
    toolkit_.Then([&](ScriptedToolkit& t) {
        // The loop asks for the next event once the checkbox's command has been dealt with.
        command_ms = MsSince(clicked);
        return ScriptedToolkit::Click(kSaveButton)(t);
    });
    toolkit_.Then([this](ScriptedToolkit&) { return CloseMain(); });

    EXPECT_EQ(RunProgram(), 0);

    std::vector<std::string> titles;
    for (const auto& m : toolkit_.Messages()) {
        titles.push_back(m.title);
        EXPECT_EQ(m.buttons, ui::Buttons::YesNo);
        EXPECT_EQ(m.answer, ui::Answer::No);
    }
    EXPECT_EQ(titles, GetParam().messages);
    ASSERT_FALSE(toolkit_.Messages().empty());
    EXPECT_EQ(toolkit_.Messages().back().text.rfind(
                  "I could not connect to your MA2 on '127.0.0.1' with credentials Username "
                  "'administrator' Password '*****'.\r\n",
                  0),
              0u);

    EXPECT_NE(toolkit_.LastWindowTitled(kMainWindowTitle), 0u);
    EXPECT_EQ(Load(CurrentPage), 1);
    EXPECT_FALSE(IsLinkUp());
    for (const auto& line : sim_.Lines())
        EXPECT_EQ(line.rfind("Login ", 0), 0u) << line;
    EXPECT_EQ(sim_.Raw().find("exit"), std::string::npos);
    EXPECT_EQ(SentBytes(kConsole), std::vector<Bytes>{MscSet(1, 8, 8192)});

    // The checkbox command failed at once instead of waiting out its 5 s; the flag and the
    // saved file follow the checkbox all the same.
    EXPECT_GE(command_ms, 0);
    EXPECT_LT(command_ms, 2500);
    EXPECT_EQ(Load(FixFlags[0]), 1);
    auto file = ReadCrLfLines(kSettingsFile);
    ASSERT_EQ(file.size(), 46u);
    EXPECT_EQ(file[16], "FIX_0 = 1");
}

INSTANTIATE_TEST_SUITE_P(RefusedOrRejected, DeclinedLinkTest,
                         ::testing::Values(DeclinedLink{true, {"MA2-Link", "I Ain't Avin It!"}},
                                           DeclinedLink{false, {"I Ain't Avin It!"}}),
                         [](const ::testing::TestParamInfo<DeclinedLink>& info) {
                             return std::string(info.param.refuse_connection ? "ConnectionRefused"
                                                                             : "LoginRejected");
                         });

TEST_F(ProgramTest, ClosingWhileTheDispatcherWaitsForTheConsoleStillShutsDown) {
    WriteSettings();
    toolkit_.Then([this](ScriptedToolkit&) {
        // The console goes quiet; a new page makes the dispatcher send its set-up text and wait
        // for a prompt that never comes.
        auto options = sim_.GetOptions();
        options.silent = true;
        sim_.SetOptions(options);
        ConsolePageFeedback(2);
        EXPECT_TRUE(sim_.WaitForRaw("Exec 30 At + 0\r\n", kWaitMs));
        return CloseMain();
    });

    EXPECT_EQ(RunProgram(), 0);
    const long long shutdown_ms = NowMs() - closed_at_ms_.load();

    // The exchange alone would take 5 s, twice; shutdown releases it instead.
    EXPECT_LT(shutdown_ms, kShutdownBoundMs);
    EXPECT_EQ(Load(CurrentPage), 2);
    EXPECT_TRUE(toolkit_.Messages().empty());
    EXPECT_FALSE(IsLinkUp());
    EXPECT_FALSE(driver_.IsInOpen(kSurface));
    EXPECT_FALSE(driver_.IsInOpen(kConsole));
    auto entries = journal_.Entries();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[entries.size() - 2], "CloseWindow 911 = Doveze Vuz");
    EXPECT_EQ(entries.back(), "Teardown");
}

// A console whose firewall drops the connection: a stop during the first attempt ends it at
// once, asks nothing, and the program goes down in order with exit code 0.
TEST_F(ProgramTest, AStopWhileTheFirstConnectHangsEndsTheProgramInItsBounds) {
    WriteSettings("IP_Address = 127.0.0.1\r\n");
    static test::HangingConnect firewall;  // outlives a thread a failed check leaves
    net::SetSockets(&firewall);
    std::atomic<long long> stopped_at{0};
    std::atomic<bool> returned{false};
    // An operator who would try again, until the stop answers for them.
    toolkit_.on_message = [&](const ScriptedToolkit::Message&, ui::Answer* answer) {
        *answer = stopped_at.load() != 0 ? ui::Answer::No : ui::Answer::Yes;
        return true;
    };
    std::thread signal([&] {
        if (!firewall.WaitUntilHanging(std::chrono::seconds(10))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stopped_at = NowMs();
        toolkit_.AskStop();
        // Where the stop does not reach the connect, let it fail so the test can end.
        for (int i = 0; i < 300 && !returned.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        firewall.Release();
    });
    toolkit_.Then([this](ScriptedToolkit&) { return CloseMain(); });  // the stop closes it

    EXPECT_EQ(RunProgram(), 0);
    const long long took = NowMs() - stopped_at.load();
    returned = true;
    signal.join();
    net::SetSockets(nullptr);
    EXPECT_GT(stopped_at.load(), 0);
    EXPECT_LT(took, kShutdownBoundMs) << "the stop waited for the connect";
    for (const auto& m : toolkit_.Messages())
        ADD_FAILURE() << "asked after the stop: " << m.title << ": " << m.text;
    EXPECT_FALSE(IsLinkUp());
    EXPECT_FALSE(driver_.IsInOpen(kSurface));
}

// The console answers the bridge's "exit" by closing the connection; that close is the bridge's
// own doing and shows nothing. A connection lost while running is reported once, and not again
// at shutdown.
class ConnectionEndTest : public ProgramTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConnectionEndTest, ClosedConnectionMessageOnlyForALossWhileRunning) {
    const bool lost_while_running = GetParam();
    WriteSettings();
    auto options = sim_.GetOptions();
    options.bare_exit = true;
    sim_.SetOptions(options);
    toolkit_.Then([this, lost_while_running](ScriptedToolkit&) {
        if (lost_while_running) {
            EXPECT_TRUE(sim_.CloseConnection());
            EXPECT_TRUE(WaitUntil([this] { return !toolkit_.Messages().empty(); }));
        }
        return CloseMain();
    });

    EXPECT_EQ(RunProgram(), 0);

    auto messages = toolkit_.Messages();
    if (lost_while_running) {
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].title, "MA2-Link");
        EXPECT_EQ(messages[0].text, "The connection to MA2 was closed from the console.");
        EXPECT_EQ(messages[0].buttons, ui::Buttons::Ok);
        EXPECT_EQ(sim_.Raw().find("exit"), std::string::npos);  // nothing left to say it to
    } else {
        EXPECT_TRUE(messages.empty()) << messages[0].title;
        auto lines = sim_.Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "exit");  // the console did act on it and close
    }
    EXPECT_FALSE(IsLinkUp());
    EXPECT_EQ(Load(SocketState.SocketConnected), 0);
}

INSTANTIATE_TEST_SUITE_P(AtShutdownOrWhileRunning, ConnectionEndTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "LostWhileRunning" : "AtShutdown");
                         });

// The question after a failed link, byte for byte, and what each answer does.
class RetryQuestionTest : public ProgramTest, public ::testing::WithParamInterface<ui::Answer> {};

TEST_P(RetryQuestionTest, WholeTextThenRetryOrMidiOnly) {
    const ui::Answer answer = GetParam();
    // Nine characters with a blank and an 8-bit letter: nine asterisks.
    const std::string password =
        "te pid\xe9"
        "12";
    WriteFile(kSettingsFile, "[Surfmix]\r\nUser = technician\r\nPassword = " + password + "\r\n");
    auto options = sim_.GetOptions();
    options.user = "technician";
    options.password = "not yet";
    sim_.SetOptions(options);
    toolkit_.on_message = [&](const ScriptedToolkit::Message&, ui::Answer* a) {
        // The console accepts the same credentials from now on: a retry can succeed.
        options.password = password;
        sim_.SetOptions(options);
        *a = answer;
        return true;
    };
    toolkit_.Then(CloseStep());

    EXPECT_EQ(RunProgram(), 0);
    toolkit_.on_message = nullptr;

    auto messages = toolkit_.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "I Ain't Avin It!");
    EXPECT_EQ(messages[0].text,
              "I could not connect to your MA2 on '127.0.0.1' with credentials Username "
              "'technician' Password '*********'.\r\n"
              "\r\n"
              "* Make sure 'Telnet Login' is enabled in MA2 (Setup\\Console\\Global)\r\n"
              "* Check your IP address is in the same range As the console\r\n"
              "* Check your console's IP addess is correct (127.0.0.1 for onPC with no "
              "network)\r\n"
              "* Check your MA2 login credentials are correct\r\n" +
                  LoginFixLine() +
                  "\r\n"
                  "\r\n"
                  "Would you like to try again (Yes) or continue with just MIDI (No)?");
    EXPECT_EQ(messages[0].buttons, ui::Buttons::YesNo);

    const std::string login = "console: Login \"technician\" \"" + password + "\"";
    const int asked = journal_.IndexOf("Message I Ain't Avin It!");
    const int window = journal_.IndexOf("OpenWindow 911 = Doveze Vuz");
    ASSERT_GE(asked, 0);
    EXPECT_LT(asked, window);
    // The console rejects the first login with an error, so it is sent twice before the question.
    auto entries = journal_.Entries();
    int before = 0;
    int after = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i] == login) ++(static_cast<int>(i) < asked ? before : after);
    }
    EXPECT_EQ(before, 2);
    if (answer == ui::Answer::Yes) {
        // Tried again with the same stored values, logged in and set the console up.
        EXPECT_EQ(sim_.Connections(), 2);
        EXPECT_EQ(after, 1);
        const int setup = journal_.IndexOf("console: FaderPage $FADERPAGE");
        EXPECT_GT(setup, asked);
        EXPECT_LT(setup, window);
        EXPECT_NE(sim_.Raw().find("exit"), std::string::npos);
    } else {
        // MIDI only: no second attempt and nothing more sent to the console.
        EXPECT_EQ(sim_.Connections(), 1);
        EXPECT_EQ(after, 0);
        EXPECT_EQ(sim_.Lines().size(), 2u);
        EXPECT_EQ(sim_.Raw().find("exit"), std::string::npos);
        EXPECT_EQ(Load(CurrentPage), 1);
    }
    EXPECT_NE(toolkit_.LastWindowTitled(kMainWindowTitle), 0u);
}

INSTANTIATE_TEST_SUITE_P(YesAndNo, RetryQuestionTest,
                         ::testing::Values(ui::Answer::Yes, ui::Answer::No),
                         [](const ::testing::TestParamInfo<ui::Answer>& info) {
                             return std::string(info.param == ui::Answer::Yes ? "Yes" : "No");
                         });

}  // namespace
}  // namespace surfmix
