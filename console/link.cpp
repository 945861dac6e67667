#include "console/link.h"

#include <algorithm>
#include <cstring>

#include "console/exchange.h"
#include "console/listener.h"
#include "console/page_lines.h"
#include "console/relink.h"
#include "console/socket.h"
#include "core/clock.h"
#include "core/state.h"
#include "core/trace.h"
#include "settings/settings.h"

namespace surfmix {

LinkStateRecord LinkState;
std::atomic<std::uint8_t> LinkUp{0};

namespace {

constexpr int kPollMs = 5;
constexpr std::int32_t kCommandTimeoutMs = 5000;
constexpr int kFailurePauseMs = 3000;
// Long enough for any listener cycle; only a listener held by a message box takes longer.
constexpr int kListenerStopMs = 1000;

std::atomic<LinkPause> g_pause{nullptr};
// True after a login the console refused or one that was never sent; a console that gave no answer
// leaves it false. Each EstablishLink clears it first.
std::atomic<bool> g_login_refused{false};

// The pointer is loaded once, so the test and the call use the same function even if SetLinkPause
// changes it in between.
void Pause(int ms) {
    LinkPause pause = g_pause.load();
    if (pause != nullptr) {
        pause(ms);
    } else {
        SleepMs(ms);
    }
}

// The zero fill keeps the tail of an older, longer value from showing behind a shorter one. A
// value longer than the field is cut: with N = 4, "abcdef" is stored as "abcd" with no terminating
// zero, which GetField allows for.
template <std::size_t N>
void PutField(std::array<char, N>& field, const std::string& value) {
    field.fill(0);
    std::memcpy(field.data(), value.data(), std::min(N, value.size()));
}

template <std::size_t N>
std::string GetField(const std::array<char, N>& field) {
    // With no zero in the field, find returns its end, so a completely filled field is read whole
    // and not past its last byte.
    const char* end = std::find(field.begin(), field.end(), '\0');
    return std::string(field.begin(), end);
}

bool SafeInQuotes(const std::string& value) {
    for (char ch : value) {
        // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; as
        // unsigned they pass, so accented letters are accepted.
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// The link's connection during the attempt: its waits end once a stop is asked for.
class AttemptStream : public ConsoleStream {
  public:
    void Send(const char* data, std::int32_t length) override { LinkStream().Send(data, length); }
    std::int32_t Waiting() override { return LinkStream().Waiting(); }
    std::int32_t WaitReadable(std::int32_t ms) override { return LinkStream().WaitReadable(ms); }
    std::int32_t Receive(char* buffer, std::int32_t size) override {
        return LinkStream().Receive(buffer, size);
    }
    bool Aborted() override { return LinkStream().Aborted() || LinkAttemptStopped(); }
};

// Shows a failure for a while (not to a stop: nobody waits for it), then closes the window
// and the socket.
std::uint8_t Fail(ui::Toolkit& ui, const std::string& text) {
    ui.SetText(LinkState.status_label, text);
    if (!LinkAttemptStopped()) Pause(kFailurePauseMs);
    ui.CloseWindow(LinkState.progress_window);
    LinkState.progress_window = 0;
    LinkState.status_label = 0;
    MA2_SockClose();
    return 0;
}

}  // namespace

void SetLinkPause(LinkPause pause) {
    g_pause.store(pause);
}

// Does not wait: while another thread holds ConsoleLock, which an exchange can do for seconds, it
// stores nothing and returns 0.
std::uint8_t StoreLinkParameters(const std::string& address, const std::string& user,
                                 const std::string& password) {
    std::unique_lock<std::recursive_mutex> hold(ConsoleLock, std::try_to_lock);
    if (!hold.owns_lock()) return 0;
    PutField(LinkState.address, address);
    PutField(LinkState.user, user);
    PutField(LinkState.password, password);
    return 1;
}

// User a and password b give Login "a" "b". Nothing is escaped here, so both values must have
// passed UnsafeLoginSetting first.
std::string LoginCommand(const std::string& user, const std::string& password) {
    return "Login \"" + user + "\" \"" + password + "\"";
}

// Names the first setting that cannot go inside quotes, the user before the password; empty when
// both can.
std::string UnsafeLoginSetting(const std::string& user, const std::string& password) {
    if (!SafeInQuotes(user)) return "User";
    if (!SafeInQuotes(password)) return "Password";
    return std::string();
}

std::uint8_t EstablishLink() {
    const std::string address = GetField(LinkState.address);
    const std::string user = GetField(LinkState.user);
    const std::string password = GetField(LinkState.password);
    ui::Toolkit& ui = ui::Ui();
    g_login_refused.store(false);

    LinkState.progress_window =
        ui.OpenWindow(ui::kAutoNumber, {0, 0, 200, 60}, "MA2 Link...", ui::WindowStyle::Tool);
    if (LinkState.progress_window == 0) {
        MA2_SockClose();
        return 0;
    }
    LinkState.status_label = ui.AddLabel(ui::kAutoNumber, {10, 10, 180, 45},
                                         "Connecting...\n(Be Patient)", ui::LabelAlign::Centre);

    {
        // A new connection: nothing judged of an old one is carried over.
        std::lock_guard<std::recursive_mutex> hold(ConsoleLock);
        ResetLinkJudge();
    }
    if (MA2_SockConnect(address) == 0) {
        return Fail(ui, "Failed to connect! : " + address + "\n(IP Address / Network)");
    }
    ui.SetText(LinkState.status_label, "Handshaking...");
    ui.PumpEvents();

    AttemptStream stream;
    if (ExchangeOn(stream, std::string(), "]>", kCommandTimeoutMs, nullptr) == 0) {
        return Fail(ui, "Host did not respond.\n(Console Telnet Enabled?)");
    }

    // The values go inside double quotes on one command line: a quote or a line end in them
    // would let the settings file add commands on the console.
    const std::string unsafe = UnsafeLoginSetting(user, password);
    if (!unsafe.empty()) {
        Trace("login not sent: the " + unsafe + " setting holds a quote or control character");
        g_login_refused.store(true);
        return Fail(ui,
                    "Login not sent!\n(" + unsafe + " setting has a \" or a control character)");
    }

    CommandOutcome login = CommandOutcome::NoAnswer;
    if (!stream.Aborted()) {
        // SendConsoleCommand, keeping apart a refusal from a console that did not answer.
        std::lock_guard<std::recursive_mutex> hold(ConsoleLock);
        const std::string command = LoginCommand(user, password);
        LastCommand = command;
        login = CommandOn(stream, command, nullptr, kCommandTimeoutMs);
    }
    if (login != CommandOutcome::Accepted || LinkAttemptStopped()) {
        g_login_refused.store(login == CommandOutcome::Refused);
        return Fail(ui, "Login failed!\n(Username / Password)");
    }
    Store(LinkUp, 1);
    ui.SetText(LinkState.status_label, "Connected!");
    ui.PumpEvents();
    StartConsoleListener(kPollMs);
    ui.CloseWindow(LinkState.progress_window);
    LinkState.progress_window = 0;
    LinkState.status_label = 0;
    return 1;
}

void StartConsoleLink() {
    StoreLinkParameters(ConsoleAddress, ConsoleUser, ConsolePassword);
    while (EstablishLink() == 0) {
        if (LinkAttemptStopped()) break;  // the program is ending: nobody answers
        ui::Answer again = ui::Ui().ShowMessage(
            "I Ain't Avin It!",
            "I could not connect to your MA2 on '" + ConsoleAddress +
                "' with credentials Username '" + ConsoleUser + "' Password '" +
                std::string(ConsolePassword.size(), '*') +
                "'.\r\n\r\n* Make sure 'Telnet Login' is enabled in MA2 "
                "(Setup\\Console\\Global)\r\n* Check your IP address is in the same range As "
                "the console\r\n* Check your console's IP addess is correct (127.0.0.1 for onPC "
                "with no network)\r\n* Check your MA2 login credentials are correct\r\n" +
                SettingsFileUpdateText() +
                "\r\n\r\nWould you like to try again (Yes) or continue with just MIDI (No)?",
            ui::Buttons::YesNo);
        if (again != ui::Answer::Yes) break;
    }
}

// Executors count from 1 and flags from 0. With the first flag set and the second clear, the text
// begins "Fix On Executor 1.1.1 ; Fix Off Executor 1.1.2 ; ", all on one command line.
std::string FixedExecutorText() {
    std::string text;
    for (int n = 1; n <= kFixableExecutors; ++n) {
        text += Load(FixFlags[n - 1]) != 0 ? "Fix On Executor 1.1." : "Fix Off Executor 1.1.";
        text += std::to_string(n) + " ; ";
    }
    return text;
}

// One string of several lines, beginning "Exec 1 At + 0 \r\nExec 2 At + 0 \r\n". The step is
// relative and zero, so it asks for no change of level.
std::string ExecutorSetupText() {
    std::string text;
    for (int n = 1; n <= kFadersPerPage; ++n)
        text += "Exec " + std::to_string(n) + " At + 0 \r\n";
    return text;
}

std::vector<std::string> ConsoleSetUpCommands(const std::string& fixed_text) {
    return {"FaderPage $FADERPAGE", fixed_text, "SetUserVar ENC_RES At 1", ExecutorSetupText()};
}

void InitialiseConsole() {
    // Stored before the commands go out, so that this default cannot overwrite a page the console
    // names in its answers. The results of the sends are ignored: a refused command does not keep
    // the later ones from being sent.
    Store(CurrentPage, 1);
    for (const std::string& command : ConsoleSetUpCommands(FixedExecutorText()))
        SendConsoleCommand(command, nullptr, kCommandTimeoutMs);
    // A console that names its page in its answer to the set-up ("FaderPage 7") is followed
    // from the start; the dispatcher, not running yet, takes it first.
    PostJudgedPages(true);
}

// Copies all three under the lock StoreLinkParameters writes them under, so they come from the
// same store.
LinkParameters ReadLinkParameters() {
    std::lock_guard<std::recursive_mutex> hold(ConsoleLock);
    return {GetField(LinkState.address), GetField(LinkState.user), GetField(LinkState.password)};
}

bool LoginRefused() {
    return g_login_refused.load();
}

void CloseLink() {
    // The listener ends first: the console answers "exit" by closing the connection, and a
    // listener still reading would take that for a lost link and say so to the operator. It
    // also never waits on a socket closed under it.
    if (!StopConsoleListener(kListenerStopMs)) Trace("console listener did not end in time");
    EndingLink(true);
    if (IsLinkUp()) {
        MA2_SockSend("exit", 4);
        // Gives the "exit" time to reach the console before the socket is closed.
        SleepMs(100);
    }
    MA2_SockClose();
    Store(LinkUp, 0);
}

// Returns the link to its state before any connection. The listener and any parked ones are given
// time to end first, so that they are not reading while the socket and the judged pages are
// cleared. The address and login are forgotten too: StoreLinkParameters must run again before the
// next EstablishLink.
void ResetConsoleLink() {
    ResetLinkRecovery();
    StopConsoleListener(kListenerStopMs);
    WaitForParkedListeners(kListenerStopMs);
    ResetSocketState();
    Store(LinkUp, 0);
    {
        std::lock_guard<std::recursive_mutex> hold(ConsoleLock);
        LastCommand.clear();
        ResetLinkJudge();
    }
    ResetJudgedPages();
    LinkState = LinkStateRecord{};
    g_login_refused.store(false);
}

}  // namespace surfmix
