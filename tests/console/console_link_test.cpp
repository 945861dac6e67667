// The console link against the console simulator on loopback: transport, command exchange,
// login and set-up, listener, remote close, shutdown and floods.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "console/exchange.h"
#include "console/link.h"
#include "console/listener.h"
#include "console/page_lines.h"
#include "console/socket.h"
#include "console_fixture.h"
#include "core/clock.h"
#include "core/state.h"
#include "tools/sim/console_sim.h"
#include "translate/event_queue.h"
#include "ui/ui_script.h"

namespace surfmix {
namespace {

using namespace std::string_literals;
using sim::ConsoleSim;
using testing::Clock;
using testing::MsSince;

std::vector<int> g_pauses;  // main thread only
void RecordPause(int ms) {
    g_pauses.push_back(ms);
}

class ConsoleLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetSharedState();
        ResetEventQueue();
        ui::SetUi(&toolkit);
        ResetConsoleLink();
        g_pauses.clear();
        SetLinkPause(RecordPause);
        ASSERT_TRUE(console.Start());
        SetConsolePort(console.Port());
    }
    void TearDown() override {
        ResetConsoleLink();
        console.Stop();
        SetLinkPause(nullptr);
        net::SetSockets(nullptr);
        ResetEventQueue();
        ui::SetUi(nullptr);
    }

    std::uint8_t Login(const std::string& user = "administrator",
                       const std::string& password = "admin") {
        StoreLinkParameters("127.0.0.1", user, password);
        return EstablishLink();
    }

    // A port with nothing listening on it.
    std::uint16_t DeadPort() {
        ConsoleSim gone;
        gone.Start();
        std::uint16_t port = gone.Port();
        gone.Stop();
        return port;
    }

    std::vector<std::string> LabelTexts() {
        std::vector<std::string> texts;
        for (const std::string& line : toolkit.Log()) {
            if (line.rfind("SetText", 0) == 0) texts.push_back(line);
        }
        return texts;
    }

    std::string ProgressLabel() {
        for (const auto& w : toolkit.Windows()) {
            if (w.title != "MA2 Link...") continue;
            auto controls = toolkit.ControlsOf(w.handle);
            if (!controls.empty()) return controls.front().text;
        }
        return "";
    }

    // NewPage of the posted events, in order.
    static std::vector<int> TakeEvents() { return testing::TakeNewPages(); }

    std::vector<int> WaitEvents(std::size_t count, int timeout_ms) {
        auto start = Clock::now();
        std::vector<int> pages;
        while (MsSince(start) < timeout_ms) {
            for (int p : TakeEvents())
                pages.push_back(p);
            if (pages.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return pages;
    }

    ui::ScriptedToolkit toolkit;
    ConsoleSim console;
};

TEST_F(ConsoleLinkTest, RefusedConnectAsksAgainWithTheTrimmedAddress) {
    SetConsolePort(DeadPort());
    toolkit.QueueAnswer(ui::Answer::Yes);
    toolkit.QueueAnswer(ui::Answer::No);
    EXPECT_EQ(MA2_SockConnect(" 127.0.0.1 "), 0);
    auto messages = toolkit.Messages();
    ASSERT_EQ(messages.size(), 2u);
    for (const auto& m : messages) {
        EXPECT_EQ(m.title, "MA2-Link");
        EXPECT_EQ(m.text,
                  "Sorry, I was unable to connect to MA2 at '127.0.0.1'\r\nWould you like to try "
                  "this address again?");
        EXPECT_EQ(m.buttons, ui::Buttons::YesNo);
    }
    EXPECT_EQ(Load(SocketState.SocketConnected), 0);
    EXPECT_EQ(Load(SocketState.ConnectInProgress), 0);

    // Nothing connected: every operation fails at once and quietly.
    MA2_SockClose();
    char buffer[16];
    EXPECT_EQ(MA2_SockDataAvailable(), -1);
    EXPECT_EQ(MA2_SocketGetData(buffer, sizeof buffer), -1);
    EXPECT_EQ(MA2_SockSend("x", 1), 0);
    MA2_SockClose();
    auto start = Clock::now();
    EXPECT_EQ(SendConsoleCommand("Page 2", nullptr, 5000), 0);
    EXPECT_LT(MsSince(start), 500);
    EXPECT_EQ(toolkit.Messages().size(), 2u);
}

// Fails chosen platform calls; everything else goes to the real sockets.
class FailingSockets : public net::SocketApi {
  public:
    bool fail_open = false, fail_option = false, fail_pending = false;
    net::SocketApi& real = net::PlatformSockets();
    net::Handle OpenTcp() override { return fail_open ? 0 : real.OpenTcp(); }
    int SetOption(net::Handle s, net::Option o) override {
        return fail_option ? -1 : real.SetOption(s, o);
    }
    int Connect(net::Handle s, std::uint32_t a, std::uint16_t p) override {
        return real.Connect(s, a, p);
    }
    int Pending(net::Handle s, std::int32_t* c) override {
        return fail_pending ? -1 : real.Pending(s, c);
    }
    int Receive(net::Handle s, char* b, int n) override { return real.Receive(s, b, n); }
    int Send(net::Handle s, const char* d, int n) override { return real.Send(s, d, n); }
    int WaitReadable(net::Handle s, int ms) override { return real.WaitReadable(s, ms); }
    void Shutdown(net::Handle s) override { real.Shutdown(s); }
    void Close(net::Handle s) override { real.Close(s); }
    int LastError() override { return real.LastError(); }
    void ClearError() override { real.ClearError(); }
    std::uint32_t ParseAddress(const std::string& t) override { return real.ParseAddress(t); }
    int Listen(net::Handle s, std::uint32_t a, std::uint16_t p, std::uint16_t* b) override {
        return real.Listen(s, a, p, b);
    }
    net::Handle Accept(net::Handle s) override { return real.Accept(s); }
    net::Handle OpenWake() override { return real.OpenWake(); }
    void Wake(net::Handle w) override { real.Wake(w); }
    void CloseWake(net::Handle w) override { real.CloseWake(w); }
    int WaitReadableOrWake(net::Handle s, net::Handle w, int ms) override {
        return real.WaitReadableOrWake(s, w, ms);
    }
    int WaitAny(net::Readiness* s, int n, int ms) override { return real.WaitAny(s, n, ms); }
    bool WouldBlock() override { return real.WouldBlock(); }
};

TEST_F(ConsoleLinkTest, SocketOrOptionFailureGivesZeroWithoutQuestion) {
    FailingSockets fake;
    net::SetSockets(&fake);
    for (bool open : {true, false}) {
        fake.fail_open = open;
        fake.fail_option = !open;
        EXPECT_EQ(MA2_SockConnect("127.0.0.1"), 0);
        EXPECT_EQ(Load(SocketState.ConnectInProgress), 1);  // until the caller's close
        MA2_SockClose();
    }
    EXPECT_TRUE(toolkit.Messages().empty());

    fake.fail_option = false;
    ASSERT_EQ(MA2_SockConnect("127.0.0.1"), 1);
    fake.fail_pending = true;
    EXPECT_EQ(MA2_SockDataAvailable(), -1);
    MA2_SockClose();
    net::SetSockets(nullptr);
}

// Commands against scripted replies: pieces are separate writes, so cut tokens and escape
// sequences reach the bridge in two reads.
TEST_F(ConsoleLinkTest, CommandClassificationAgainstTheConsole) {
    const std::string cmd = "Fix On Executor 1.1.1 ; ";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::uint8_t result;
        std::size_t sends;
        std::string reply_has;
    } cases[] = {
        {"lower-case done", {"done : fix on executor 1.1.1 ; \r\n [Channel]>"}, 1, 1, ""},
        {"executing and error",
         {"Executing : " + cmd + "\r\nError : " + cmd +
          "\r\nError #72: COMMAND NOT EXECUTED\r\n"
          " [Channel]>"},
         0,
         2,
         ""},
        {"prompt without feedback", {" [Channel]>"}, 0, 1, ""},
        {"prompt cut between reads", {"Executing : " + cmd + "\r\n [Channel]", ">"}, 1, 1, ""},
        {"escape cut between reads",
         {"Executing : " + cmd + "\r\n\x1b[3", "2m [Channel]>\x1b[0m"},
         1,
         1,
         "\r\n [Channel]>"},  // the cut sequence ends in the second read
        {"zero and one bytes", {"Exec\0ut\x01ing : "s + cmd + "\r\n\0 [Channel]>"s}, 1, 1, ""},
    };
    ASSERT_EQ(MA2_SockConnect("127.0.0.1"), 1);
    ASSERT_EQ(ExchangeWithConsole("", "]>", 2000, nullptr), 1);  // greeting and first prompt
    for (const Case& c : cases) {
        console.SetReplyHook([&](const std::string&, std::vector<std::string>& pieces) {
            pieces = c.pieces;
            return true;
        });
        console.ClearRecords();
        std::string reply;
        EXPECT_EQ(SendConsoleCommand(cmd, &reply, 2000), c.result) << c.name;
        EXPECT_EQ(console.Lines().size(), c.sends) << c.name;
        EXPECT_EQ(reply.find('\0'), std::string::npos) << c.name;
        EXPECT_EQ(reply.find('\x01'), std::string::npos) << c.name;
        EXPECT_EQ(reply.find('\x1b'), std::string::npos) << c.name;
        EXPECT_NE(reply.find(c.reply_has), std::string::npos) << c.name;
        EXPECT_EQ(LastCommand, cmd);
    }
}

// The result of an exchange by its token list: only an empty list asks for no token; empty
// fields never match, so a list of separators alone is never satisfied.
TEST_F(ConsoleLinkTest, ExchangeResultByTokenList) {
    constexpr int kTimeoutMs = 300;
    const std::string sep(1, kTokenSeparator);
    struct Case {
        const char* name;
        std::string tokens;
        std::int32_t result;
        bool whole_time;  // listened for the whole time-out
    } cases[] = {
        {"empty list", "", 1, true},
        {"prompt token", "]>", 1, false},
        {"one separator", sep, 0, true},
        {"separators only", sep + sep + sep, 0, true},
        {"empty fields around a token", sep + "]>" + sep, 1, false},
        {"absent token", "Done", 0, true},
    };
    ASSERT_EQ(MA2_SockConnect("127.0.0.1"), 1);
    ASSERT_EQ(ExchangeWithConsole("", "]>", 2000, nullptr), 1);  // greeting and first prompt
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(console.Broadcast("Executing : Page 2\r\n [Channel]>"));
        ASSERT_TRUE(console.WaitForFlush(1000));
        std::string output;
        auto start = Clock::now();
        EXPECT_EQ(ExchangeWithConsole("", c.tokens, kTimeoutMs, &output), c.result);
        const long long took = MsSince(start);
        EXPECT_EQ(took >= kTimeoutMs, c.whole_time) << took;
        EXPECT_EQ(output, "Executing : Page 2\r\n [Channel]>");
    }
}

TEST_F(ConsoleLinkTest, LoginAcceptedStartsTheListener) {
    EXPECT_EQ(Login(), 1);
    EXPECT_EQ(console.Lines(), std::vector<std::string>{"Login \"administrator\" \"admin\""});
    EXPECT_TRUE(IsLinkUp());
    EXPECT_TRUE(ConsoleListenerRunning());
    auto windows = toolkit.Windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].title, "MA2 Link...");
    EXPECT_EQ(windows[0].style, ui::WindowStyle::Tool);
    EXPECT_EQ(windows[0].client.w, 200);
    EXPECT_EQ(windows[0].client.h, 60);
    EXPECT_FALSE(windows[0].open);
    EXPECT_EQ(ProgressLabel(), "Connected!");
    EXPECT_TRUE(g_pauses.empty());
}

TEST_F(ConsoleLinkTest, FailedLinksShowWhyAndCloseTheSocket) {
    struct Case {
        const char* name;
        ConsoleSim::Options options;
        bool dead_port;
        std::string password;
        std::string label;
        std::size_t login_lines;
    };
    ConsoleSim::Options normal;
    ConsoleSim::Options no_prompt;
    no_prompt.prompts = false;
    std::vector<Case> cases = {
        {"wrong password", normal, false, "nope", "Login failed!\n(Username / Password)", 2},
        {"refused", normal, true, "admin", "Failed to connect! : 127.0.0.1\n(IP Address / Network)",
         0},
        {"quote in password", normal, false, "x\" ; Delete 1 ; \"",
         "Login not sent!\n(Password setting has a \" or a control character)", 0},
        {"line end in password", normal, false, "x\r\nDelete 1",
         "Login not sent!\n(Password setting has a \" or a control character)", 0},
        {"no prompt", no_prompt, false, "admin", "Host did not respond.\n(Console Telnet Enabled?)",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        toolkit.QueueAnswer(ui::Answer::No);
        console.SetOptions(c.options);
        console.ClearRecords();
        SetConsolePort(c.dead_port ? DeadPort() : console.Port());
        g_pauses.clear();
        auto start = Clock::now();
        EXPECT_EQ(Login("administrator", c.password), 0);
        if (c.name == std::string("no prompt")) {
            EXPECT_GE(MsSince(start), 4900);
        }
        EXPECT_EQ(LabelTexts().empty(), false);
        auto windows = toolkit.Windows();
        ASSERT_FALSE(windows.empty());
        EXPECT_FALSE(windows.back().open);
        EXPECT_EQ(toolkit.ControlsOf(windows.back().handle).front().text, c.label);
        EXPECT_EQ(g_pauses, std::vector<int>{3000});
        EXPECT_EQ(console.Lines().size(), c.login_lines);
        EXPECT_EQ(console.Raw().find("exit"), std::string::npos);
        EXPECT_EQ(Load(SocketState.SocketConnected), 0);
        EXPECT_FALSE(IsLinkUp());
        EXPECT_FALSE(ConsoleListenerRunning());
        for (const auto& m : toolkit.Messages()) {
            EXPECT_EQ(m.text.find("Delete"), std::string::npos);  // the password is never shown
        }
        for (const auto& line : toolkit.Log())
            EXPECT_EQ(line.find("Delete"), std::string::npos);
    }
}

TEST_F(ConsoleLinkTest, StartConsoleLinkRetryQuestion) {
    ConsoleAddress = "127.0.0.1";
    ConsoleUser = "administrator";
    ConsolePassword = "wrong";
    toolkit.QueueAnswer(ui::Answer::Yes);
    toolkit.QueueAnswer(ui::Answer::No);
    StartConsoleLink();
    auto messages = toolkit.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].title, "I Ain't Avin It!");
    EXPECT_EQ(messages[0].text.rfind("I could not connect to your MA2 on '127.0.0.1' with "
                                     "credentials Username 'administrator' Password '*****'.\r\n",
                                     0),
              0u);
    EXPECT_EQ(console.Connections(), 2);  // Yes tried once more with the same parameters
    EXPECT_FALSE(IsLinkUp());

    // Fields are cut to their lengths; a held ConsoleLock stores nothing.
    EXPECT_EQ(StoreLinkParameters(std::string(70, '1'), std::string(40, 'u'), "p"), 1);
    EXPECT_EQ(std::string(LinkState.address.begin(), LinkState.address.end()),
              std::string(64, '1'));
    EXPECT_EQ(LinkState.password[1], '\0');
    std::promise<void> held, release;
    std::thread holder([&] {
        std::lock_guard<std::recursive_mutex> hold(ConsoleLock);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_EQ(StoreLinkParameters("1.2.3.4", "a", "b"), 0);
    EXPECT_EQ(LinkState.address[1], '1');
    release.set_value();
    holder.join();
}

TEST_F(ConsoleLinkTest, InitialiseConsoleAndCloseLinkBytes) {
    ASSERT_EQ(Login(), 1);
    Store(FixFlags[0], 1);
    Store(FixFlags[1], 1);
    Store(CurrentPage, 7);
    console.ClearRecords();
    InitialiseConsole();
    EXPECT_EQ(Load(CurrentPage), 1);

    std::string fixed = "Fix On Executor 1.1.1 ; Fix On Executor 1.1.2 ; ";
    for (int n = 3; n <= 15; ++n)
        fixed += "Fix Off Executor 1.1." + std::to_string(n) + " ; ";
    std::string execs;
    std::vector<std::string> lines = {"FaderPage $FADERPAGE", fixed, "SetUserVar ENC_RES At 1"};
    for (int n = 1; n <= 30; ++n) {
        execs += "Exec " + std::to_string(n) + " At + 0 \r\n";
        lines.push_back("Exec " + std::to_string(n) + " At + 0 ");
    }
    lines.push_back("");  // the text's own line end plus the appended one
    ASSERT_TRUE(console.WaitForLines(lines.size(), 2000));
    EXPECT_EQ(console.Lines(), lines);
    EXPECT_EQ(console.Raw(), "FaderPage $FADERPAGE\r\n" + fixed +
                                 "\r\nSetUserVar ENC_RES At 1\r\n" + execs + "\r\n");
    EXPECT_EQ(TakeEvents(), std::vector<int>{});  // its echo is its own: no page said

    // A console that resolves the variable names its page: followed from the start.
    console.SetEchoHook([](const std::string& line) {
        return line == "FaderPage $FADERPAGE" ? "FaderPage 7"s : ""s;
    });
    InitialiseConsole();
    EXPECT_EQ(WaitEvents(1, 2000), std::vector<int>{7});
    // The page is named by the first line's echo: the rest of the set-up may still be on its way.
    ASSERT_TRUE(console.WaitForLines(2 * lines.size(), 2000));

    console.ClearRecords();
    auto start = Clock::now();
    CloseLink();
    EXPECT_GE(MsSince(start), 100);
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_TRUE(console.WaitForDisconnect(2000));
    EXPECT_EQ(console.Raw(), "exit");  // no line end
    EXPECT_FALSE(IsLinkUp());
    EXPECT_FALSE(ConsoleListenerRunning());
    EXPECT_EQ(Load(SocketState.SocketConnected), 0);
    CloseLink();  // link down: only a close, which finds nothing to do
    EXPECT_EQ(console.Raw(), "exit");
}

TEST_F(ConsoleLinkTest, ListenerFollowsConsolePages) {
    ASSERT_EQ(Login(), 1);
    ASSERT_TRUE(console.Broadcast("\r\nExecuting : Page 12\r\n [Channel]>"));
    EXPECT_EQ(WaitEvents(1, 2000), std::vector<int>{12});
    // Two page-ups in one read are two requests, each counted from the page before it.
    ASSERT_TRUE(console.Broadcast("Executing : Page +\r\nExecuting : FaderPage +\r\n"));
    EXPECT_EQ(WaitEvents(2, 2000), (std::vector<int>{13, 14}));
    // Own feedback once ignored, then followed.
    {
        std::lock_guard<std::recursive_mutex> hold(ConsoleLock);
        LastCommand = "Page 4";
    }
    ASSERT_TRUE(console.Broadcast("Executing : Page 4\r\n"));
    ASSERT_TRUE(console.WaitForFlush(1000));
    EXPECT_EQ(WaitEvents(1, 300), std::vector<int>{});
    ASSERT_TRUE(console.Broadcast("Executing : Page 4\r\n"));
    EXPECT_EQ(WaitEvents(1, 2000), std::vector<int>{4});

    // Page lines a command exchange reads with its reply are judged all the same, in order, and
    // posted by whoever ran the exchange (or by the listener, if it comes first).
    console.SetCommandHook(
        [](const std::string&) { return "Executing : Page 9\r\nExecuting : Page +\r\n"s; });
    SendConsoleCommand("Fix Off Executor 1.1.1 ; ", nullptr, 2000);
    EXPECT_TRUE(PostJudgedPages(true));
    EXPECT_EQ(WaitEvents(2, 2000), (std::vector<int>{9, 10}));

    // Commands that merely name a page, and the pages of buttons and channels, move nothing; a
    // page command among them still does, read by the listener or by an exchange.
    const std::string named =
        "Executing : Store Page 5\r\n [Channel]>Executing : Copy Page 2 At Page 3\r\n"
        " [Channel]>Done : Delete Page 4\r\n [Channel]>Executing : Label Executor 1.5 \"Page "
        "3\"\r\n"
        "Executing : ButtonPage +\r\nExecuting : ChannelPage 3\r\n [Channel]>";
    ASSERT_TRUE(console.Broadcast(named + "Executing : FaderPage 6\r\n" + named));
    EXPECT_EQ(WaitEvents(2, 500), std::vector<int>{6});
    console.SetCommandHook(
        [&](const std::string&) { return named + "Executing : Page -\r\n" + named; });
    SendConsoleCommand("Fix Off Executor 1.1.1 ; ", nullptr, 2000);
    EXPECT_TRUE(PostJudgedPages(true));
    EXPECT_EQ(WaitEvents(2, 500), std::vector<int>{5});
}

TEST_F(ConsoleLinkTest, RemoteCloseIsReportedOnceAndCommandsFailAfterwards) {
    ASSERT_EQ(Login(), 1);
    StopConsoleListener(1000);  // the exchange alone reads here
    console.SetReplyHook([&](const std::string&, std::vector<std::string>&) {
        console.Broadcast("Executing : Page 2\r\n");
        console.CloseConnection();
        return true;
    });
    EXPECT_EQ(SendConsoleCommand("Page 2", nullptr, 5000), 0);
    EXPECT_TRUE(EndCloseNotice(1000));  // shown on a thread of its own
    auto messages = toolkit.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "MA2-Link");
    EXPECT_EQ(messages[0].text, "The connection to MA2 was closed from the console.");
    EXPECT_EQ(messages[0].buttons, ui::Buttons::Ok);
    EXPECT_EQ(Load(SocketState.SocketConnected), 0);
    EXPECT_TRUE(IsLinkUp());
    auto start = Clock::now();
    EXPECT_EQ(SendConsoleCommand("Page 3", nullptr, 5000), 0);
    EXPECT_LT(MsSince(start), 200);
    EXPECT_EQ(toolkit.Messages().size(), 1u);
}

TEST_F(ConsoleLinkTest, ListenerReportsAnIdleCloseWithoutHoldingConsoleLock) {
    std::atomic<int> lock_free{-1};
    toolkit.on_message = [&](const ui::ScriptedToolkit::Message&, ui::Answer*) {
        // Another thread must be able to take the lock while the message is up (the message
        // stays up here until it can, or for a second).
        auto start = Clock::now();
        do {
            lock_free = std::async(std::launch::async, [] {
                            bool got = ConsoleLock.try_lock();
                            if (got) ConsoleLock.unlock();
                            return got ? 1 : 0;
                        }).get();
        } while (lock_free.load() == 0 && MsSince(start) < 1000);
        return false;
    };
    ASSERT_EQ(Login(), 1);  // the hook is in place before the listener starts
    ASSERT_TRUE(console.CloseConnection());
    auto start = Clock::now();
    while (toolkit.Messages().empty() && MsSince(start) < 2000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(toolkit.Messages().size(), 1u);
    EXPECT_TRUE(EndCloseNotice(2000));
    EXPECT_NE(toolkit.Messages()[0].thread, std::this_thread::get_id());
    EXPECT_EQ(lock_free.load(), 1);
    EXPECT_EQ(SendConsoleCommand("Page 3", nullptr, 5000), 0);
    start = Clock::now();
    CloseLink();
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(toolkit.Messages().size(), 1u);
    toolkit.on_message = nullptr;
}

// The dispatcher's lock order (QueueLock, then ConsoleLock inside a command) against a listener
// that posts page changes all the while.
TEST_F(ConsoleLinkTest, DispatcherAndListenerDoNotDeadlock) {
    ASSERT_EQ(Login(), 1);
    console.SetCommandHook([](const std::string&) { return "Executing : Page +\r\n"s; });
    std::atomic<bool> done{false};
    std::thread dispatcher([&] {
        for (int i = 0; i < 40; ++i) {
            std::lock_guard<std::recursive_mutex> hold(QueueLock);
            SendConsoleCommand("Exec 1 At + 0", nullptr, 2000);
        }
        done = true;
    });
    for (int i = 0; i < 40 && !done; ++i) {
        console.Broadcast("Executing : Page " + std::to_string(i % 9 + 1) + "\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    dispatcher.join();
    EXPECT_TRUE(done);
    // The listener still works afterwards.
    console.SetCommandHook(nullptr);
    ASSERT_TRUE(console.WaitForFlush(1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    TakeEvents();
    ASSERT_TRUE(console.Broadcast("Executing : Page 5\r\n"));
    EXPECT_EQ(WaitEvents(1, 2000), std::vector<int>{5});
}

TEST_F(ConsoleLinkTest, AbortReleasesAWaitingDispatcherAndShutdownIsQuick) {
    ASSERT_EQ(Login(), 1);
    ConsoleSim::Options silent;
    silent.silent = true;
    console.SetOptions(silent);
    std::promise<std::uint8_t> result;
    auto start = Clock::now();
    std::thread dispatcher([&] {
        std::lock_guard<std::recursive_mutex> hold(QueueLock);
        result.set_value(SendConsoleCommand("Exec 1 At + 0 ", nullptr, 5000));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    AbortConsoleExchanges();
    auto got = result.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::milliseconds(500)), std::future_status::ready);
    EXPECT_EQ(got.get(), 0);
    dispatcher.join();
    CloseLink();
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_FALSE(ConsoleListenerRunning());
    EXPECT_EQ(SendConsoleCommand("Page 1", nullptr, 5000), 0);
    EXPECT_TRUE(toolkit.Messages().empty());  // a shutdown is not a console closing the link
}

TEST_F(ConsoleLinkTest, FloodsStayBoundedAndLinear) {
    ASSERT_EQ(MA2_SockConnect("127.0.0.1"), 1);
    ASSERT_EQ(ExchangeWithConsole("", "]>", 2000, nullptr), 1);
    // 48 MB without a token, then the prompt: a search over all collected output after every
    // read would not finish; the kept output stops at its cap.
    const std::size_t big = std::size_t{48} << 20;
    ASSERT_TRUE(console.Broadcast(std::string(big, 'x') + " [Channel]>"));
    std::string output;
    EXPECT_EQ(ExchangeWithConsole("", kPromptTokens, 60000, &output), 1);
    EXPECT_EQ(output.size(), kExchangeOutputCap);
    ASSERT_TRUE(console.WaitForFlush(10000));

    // 100 MB of random bytes while the listener reads and a command is sent.
    MA2_SockClose();
    ASSERT_EQ(Login(), 1);
    ASSERT_TRUE(console.Flood(std::size_t{100} << 20, 12345));
    auto start = Clock::now();
    SendConsoleCommand("Page 1", nullptr, 5000);
    EXPECT_LT(MsSince(start), 11000);
    EXPECT_TRUE(console.WaitForFlush(120000));
    EXPECT_GE(console.BytesSent(), std::size_t{100} << 20);
    // The link is still up and followed once the listener has read everything (a read may cut
    // the text anywhere); an escape left open by the random tail ends at the 'm'.
    for (int quiet = 0; quiet < 3;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::recursive_mutex> hold(ConsoleLock);
        quiet = MA2_SockDataAvailable() == 0 ? quiet + 1 : 0;
    }
    ASSERT_TRUE(console.Broadcast("\x1b[0m\r\nExecuting : Page 321\r\n"));
    auto pages = WaitEvents(1000, 3000);
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages.back(), 321);
    for (int p : pages) {
        EXPECT_GE(p, 1);
        EXPECT_LE(p, 999);
    }
}

}  // namespace
}  // namespace surfmix
