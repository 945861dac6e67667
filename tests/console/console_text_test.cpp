// The console link's pure text rules: cleaning, token search, reply classification, page rules,
// login safety and the set-up texts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "console/exchange.h"
#include "console/link.h"
#include "console/listener.h"
#include "console/page_lines.h"
#include "core/state.h"

namespace surfmix {
namespace {

using namespace std::string_literals;

TEST(ConsoleTextTest, CleaningDropsEscapesZeroAndOneBytes) {
    const std::size_t swallowed = EscapeCleaner::kLongestEscape - 2;  // after "ESC ]"
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain [Channel]>", "plain [Channel]>"},
        {"\x1b[1;32mGreen\x1b[0m text", "Green text"},
        {"a\x1b[Kb\x1b[2Jc\x1b[Hd\x1b[10;20He", "abcde"},  // any final byte ends a CSI
        {"\x1b[?25lcursor\x1b[?25h", "cursor"},            // private parameters
        {"x\x1b[1 qy", "xy"},                              // an intermediate byte, then the final
        {"\x1b]0;onPC - Show\x07title", "title"},          // OSC up to BEL
        {"\x1b]2;a\xe2\x80\x9b\x1b\\after"s, "after"},     // ... or ST, UTF-8 inside
        {"\x1b(Bset\x1b"
         "7saved\x1b"
         "8",
         "setsaved"},  // other escapes: intermediates, then one byte
        {"lone\x1b\r\nExecuting : Page 2\r\n", "lone\r\nExecuting : Page 2\r\n"},
        {"\x1b[12\r\nnext", "\r\nnext"},  // a control byte ends a broken CSI and stays
        {"\x1b]0;no end\r\nExecuting : Page 3\r\n", "\r\nExecuting : Page 3\r\n"},
        {"\x1b]" + std::string(300, 't') + "Page", std::string(300 - swallowed, 't') + "Page"},
        {"x\x1b[31\x1b[0my", "xy"},        // a new ESC starts a new sequence
        {"\x1b]0;t\x1b[Kz", "z"},          // ... also inside an OSC
        {"\x1b[3\xc3\xa9"s, "\xc3\xa9"s},  // a byte outside the grammar ends it and stays
        {"caf\xc3\xa9 \xe2\x80\x9b"s, "caf\xc3\xa9 \xe2\x80\x9b"s},  // 0x9B is UTF-8 here
        {"open\x1b[33", "open"},                                     // cut: the rest waits
        {"Exec\0uting\x01 : X"s, "Executing : X"},                   // zero and one bytes vanish
        {"\x1b[\0"
         "2J\x01x"s,
         "x"},
        {"\0\x01\0\x01"s, ""},
        {"\xff\xfb\x01hi"s, "\xff\xfbhi"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CleanConsoleBytes(c.in.data(), c.in.size()), c.out) << c.in;
    }
    EXPECT_EQ(StripAnsi("x\x01y"), "x\x01y");  // StripAnsi alone keeps other bytes

    // Wherever a read ends, the text is the same as read at once.
    const std::string show =
        "\x1b[2J\x1b[H\x1b]0;onPC\x07[Channel]>\x1b[K\x1b[1;32mExecuting : Page 2\x1b[0m\r\n"
        "\x1b(B\x1b]2;t\x1b\\\x1b\r\nDone : FaderPage +\r\n";
    const std::string whole = CleanConsoleBytes(show.data(), show.size());
    EXPECT_EQ(whole, "[Channel]>Executing : Page 2\r\n\r\nDone : FaderPage +\r\n");
    for (std::size_t cut = 0; cut <= show.size(); ++cut) {
        EscapeCleaner cleaner;
        std::string text = CleanConsoleBytes(show.data(), cut, cleaner);
        text += CleanConsoleBytes(show.data() + cut, show.size() - cut, cleaner);
        EXPECT_EQ(text, whole) << "cut at " << cut;
    }
}

TEST(ConsoleTextTest, TokenMatcherFindsTokensAcrossPieces) {
    struct Case {
        std::string tokens;
        std::vector<std::string> pieces;
        bool seen;
    } cases[] = {
        {kPromptTokens, {"Executing : X\r\n [Channel]", ">"}, true},
        {kPromptTokens, {"abc ", ">"}, true},
        {kPromptTokens, {"nothing here"}, false},
        {"]>", {"a", "]", "", ">"}, true},
        {"A\x1d\x1d"
         "b",
         {"xbx"},
         true},                             // the empty field is skipped, the others work
        {"\x1d\x1d", {"anything"}, false},  // only empty fields: nothing ever matches
        {"]>", {"]]", "]>"}, true},
        {"DONE", {"done"}, false},  // case-sensitive
    };
    for (const Case& c : cases) {
        TokenMatcher m(c.tokens);
        for (const std::string& p : c.pieces)
            m.Feed(p);
        EXPECT_EQ(m.Seen(), c.seen) << c.tokens;
    }

    // Against a search of the whole text, for random texts cut at random places.
    std::mt19937 rng(7);
    const std::string alphabet = "ab]> ";
    const std::string tokens = std::string("ab]") + kTokenSeparator + "> a" + kTokenSeparator + "b";
    for (int round = 0; round < 2000; ++round) {
        std::string whole;
        TokenMatcher m(tokens);
        bool streaming = false;
        int pieces = 1 + static_cast<int>(rng() % 6);
        for (int p = 0; p < pieces && !streaming; ++p) {
            std::string piece;
            for (int i = static_cast<int>(rng() % 4); i > 0; --i)
                piece += alphabet[rng() % 5];
            whole += piece;
            streaming = m.Feed(piece);
        }
        bool full = whole.find("ab]") != std::string::npos ||
                    whole.find("> a") != std::string::npos || whole.find('b') != std::string::npos;
        ASSERT_EQ(streaming, full) << whole;
    }
}

TEST(ConsoleTextTest, ReplyClassification) {
    const std::string cmd = "Fix On Executor 1.1.3 ; ";
    const std::string multi = "Exec 1 At + 0 \r\nExec 2 At + 0 \r\n";
    struct Case {
        std::string reply, command;
        ReplyVerdict verdict;
    } cases[] = {
        {"done : fix on executor 1.1.3 ; \r\n [Channel]>", cmd, ReplyVerdict::Accepted},
        {"Executing : " + cmd + "\r\n [Channel]>", cmd, ReplyVerdict::Accepted},
        {"Executing : " + cmd + "\r\nError : " + cmd + "\r\n[Channel]>", cmd, ReplyVerdict::Error},
        {"Done : " + cmd + "Error : " + cmd, cmd, ReplyVerdict::Accepted},
        {"Error : " + cmd, cmd, ReplyVerdict::Error},
        {" [Channel]>", cmd, ReplyVerdict::NoFeedback},
        {"Executing : Fix On Executor 1.1.31", "Fix On Executor 1.1.3 ;", ReplyVerdict::NoFeedback},
        // A text of several lines counts only when echoed whole, with its inner line ends.
        {"Executing : Exec 1 At + 0 \r\n [Channel]>", multi, ReplyVerdict::NoFeedback},
        {"Executing : " + multi, multi, ReplyVerdict::Accepted},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClassifyReply(c.reply, c.command), c.verdict) << c.reply;
    }
}

// One line of console output through the page rules.
TEST(ConsoleTextTest, PageLineRules) {
    struct Case {
        std::string line;
        std::int32_t current;
        std::string last_before;
        std::int32_t new_page;  // 0: no event
        std::string last_after;
    } cases[] = {
        {"Executing : Page +", 999, "", 0, ""},
        {"Executing : Page +", 5, "", 6, ""},
        {"Executing : FaderPage -", 1, "", 0, ""},
        {"Executing : FaderPage -", 3, "", 2, ""},
        {"Executing : Page 12", 1, "", 12, ""},
        {"Executing : FaderPage 1000", 1, "", 0, ""},
        {"Executing : Page 0", 1, "", 0, ""},
        {"Executing : Page -3", 4, "", 3, ""},  // "PAGE -" is a page down
        {"Done : Page 999", 1, "", 999, ""},
        {"Macro : Page 7", 1, "", 7, ""},
        {"Realtime: Page 8", 1, "", 8, ""},
        {"Page 5", 1, "", 0, ""},                     // no prefix
        {"Executing : Fixture 3", 1, "", 0, ""},      // no PAGE
        {"executing : page +", 5, "", 0, ""},         // prefix only in exact case
        {"Executing : pAgE 4", 1, "", 4, ""},         // the page words in any case
        {"Executing : Page + Page 7", 5, "", 6, ""},  // page up wins
        // The number follows the page word wherever the line starts.
        {" [Channel]>Executing : Page 12", 1, "", 12, ""},
        {"Executing : FaderPage  \t21", 1, "", 21, ""},
        {"Executing : Page 99999999999999999999", 1, "", 0, ""},
        // Own feedback is ignored once; the same text later follows the page rules.
        {"Executing : FaderPage $FADERPAGE", 1, "FaderPage $FADERPAGE", 0, ""},
        {"Executing : Page 3", 1, "page 3", 0, ""},
        {"Executing : Page 3", 1, "", 3, ""},
        {"Executing : Page 3", 1, "Fix On", 3, "Fix On"},
        {"Executing : Fixture 1", 1, "Fixture 1", 0, "Fixture 1"},  // gate first: kept
        // The console resolving the set-up's variable names its page: no echo of ours.
        {"Executing : FaderPage 7", 1, "FaderPage $FADERPAGE", 7, "FaderPage $FADERPAGE"},
        // A command of several lines is echoed line by line.
        {"Executing : Page 2", 1, "Fix Off Executor 1.1.1 ; \r\nPage 2 \r\n", 0, ""},
    };
    for (const Case& c : cases) {
        std::string last = c.last_before;
        PageRequest r = JudgeConsoleLine(c.line, last);
        EXPECT_EQ(NextPage(r, c.current), c.new_page) << c.line << " at " << c.current;
        EXPECT_EQ(last, c.last_after) << c.line;
    }
}

// Only a reported Page or FaderPage command moves the fader page. Commands that merely name a
// page, and the pages of buttons and channels, leave it: following them would send the next
// fader move to executors the console does not show. From page 5.
TEST(ConsoleTextTest, OnlyFaderPageCommandsMoveThePage) {
    struct Case {
        std::string line;
        std::int32_t new_page;  // 0: no event
    } cases[] = {
        // The page commands after each prefix, behind a prompt, in any case.
        {"Executing : Page +", 6},
        {"Done : PAGE -", 4},
        {"Macro : page 12", 12},
        {"Realtime: FaderPage +", 6},
        {"Executing : faderpage -", 4},
        {"Executing : FADERPAGE 3", 3},
        {" [Channel]>Executing : Page 7", 7},
        {"[Fixture]> Done : FaderPage 8", 8},
        {"Executing : Macro : Page 9", 9},  // prefixes stacked
        {"Executing :   Page\t10", 10},
        // No prefix, or one not in its exact case.
        {"Page 3", 0},
        {" [Channel]>FaderPage +", 0},
        {"EXECUTING : Page 3", 0},
        {"executing : faderpage 3", 0},
        // Commands that name a page.
        {"Executing : Store Page 5", 0},
        {"executing : store page 5", 0},
        {"Executing : STORE PAGE +", 0},
        {"Done : Delete Page 4", 0},
        {"Executing : Copy Page 2 At Page 3", 0},
        {" [Channel]>Executing : Move Page 2 At Page 3", 0},
        {"Executing : Label Page 2 \"x\"", 0},
        {"Executing : Label Executor 1.5 \"Page 3\"", 0},
        {"Macro : label executor 1.5 \"page -\"", 0},
        {"Executing : Assign Executor 1.5 At Page 3", 0},
        {"Executing : Go Page 3", 0},
        // Other pages than the faders'.
        {"Executing : ButtonPage +", 0},
        {"Executing : ButtonPage 3", 0},
        {"Done : buttonpage -", 0},
        {"Executing : ChannelPage -", 0},
        {" [Channel]>Realtime: CHANNELPAGE 2", 0},
        // A prefix inside other text reports nothing.
        {"Macro 3 \"Executing : Page 3\"", 0},
        {"Executing : Label Macro 3 \"Executing : Page 3\"", 0},
        // A page command without a page.
        {"Executing : Page", 0},
        {"Executing : FaderPage x", 0},
        {"Executing : Page3", 0},
    };
    for (const Case& c : cases) {
        std::string last;
        EXPECT_EQ(NextPage(JudgeConsoleLine(c.line, last), 5), c.new_page) << c.line;
    }
}

// Console output as it arrives, read by read, to the page requests it gives, in order.
TEST(ConsoleTextTest, EveryPageLineOfTheOutputIsOneRequest) {
    const PageRequest up{PageMove::Up, 0}, down{PageMove::Down, 0};
    auto page = [](int n) { return PageRequest{PageMove::Direct, n}; };
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::string last_before;
        std::vector<PageRequest> requests;
        std::string last_after;
    } cases[] = {
        {"a line split across reads", {"Executing : Pa", "ge 12\r", "\n"}, "", {page(12)}, ""},
        {"two presses in one read",
         {"Executing : FaderPage +\r\n [Channel]>Executing : FaderPage +\r\n [Channel]>"},
         "",
         {up, up},
         ""},
        {"presses and a direct page in order",
         {"Executing : Page -\r\nExecuting : Page 7\r\nExecuting : Page +\r\n"},
         "",
         {down, page(7), up},
         ""},
        {"a page line among set-up answers",
         {"Executing : Exec 28 At + 0\r\n [Channel]>Executing : Exec 29 At + 0\r\n [Channel]>",
          "Executing : Page 2\r\n [Channel]>Executing : Exec 30 At + 0\r\n [Channel]>"},
         "",
         {page(2)},
         ""},
        {"colour codes, one cut by the end of a read",
         {"\x1b[32mExecuting : \x1b[0", "mPage 5\x1b[0m\r\n"},
         "",
         {page(5)},
         ""},
        {"zero and one bytes", {"Exec\0uting : Pa\x01ge 9\r\n"s}, "", {page(9)}, ""},
        {"sequences that end at other final bytes, an OSC and a lone ESC",
         {"\x1b[2J\x1b[H\x1b]0;onPC\x07 [Channel]>\x1b[KExecuting : Page 4\r\n",
          "\x1b\r\nExecuting : Page +\r\n\x1b]0;no end\r\nExecuting : Page 8\r\n"},
         "",
         {page(4), up, page(8)},
         ""},
        {"a line not ended yet waits", {"Executing : Page 6"}, "", {}, ""},
        {"own echo, plain",
         {"Executing : FaderPage $FADERPAGE\r\n [Channel]>"},
         "FaderPage $FADERPAGE",
         {},
         ""},
        {"own echo resolved: the console names its page",
         {"Executing : FaderPage 7\r\n [Channel]>"},
         "FaderPage $FADERPAGE",
         {page(7)},
         "FaderPage $FADERPAGE"},
        {"own echo once, the same line again followed",
         {"Executing : Page 4\r\nExecuting : Page 4\r\n"},
         "Page 4",
         {page(4)},
         ""},
        {"an overlong line is dropped, the next judged",
         {std::string(5000, 'x') + "Executing : Page 3\r\nExecuting : Page 4\r\n"},
         "",
         {page(4)},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleLineJudge judge;
        std::string last = c.last_before;
        std::vector<PageRequest> requests;
        for (const std::string& read : c.reads)
            judge.Feed(read.data(), read.size(), last, requests);
        EXPECT_TRUE(requests == c.requests) << requests.size() << " requests";
        EXPECT_EQ(last, c.last_after);
    }
}

TEST(ConsoleTextTest, LoginValuesThatCouldAddCommandsAreNamed) {
    struct Case {
        std::string user, password, unsafe;
    } cases[] = {
        {"administrator", "admin", ""},
        {"ad min", "p\xe4ss", ""},  // blanks and 8-bit letters are fine inside quotes
        {"a\"b", "x", "User"},
        {"a", "x\" ; Delete Show", "Password"},
        {"a", "x\r\nDelete 1", "Password"},
        {"a", "x\ny", "Password"},
        {"a\tb", "x", "User"},
        {"a", "x\x7f", "Password"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UnsafeLoginSetting(c.user, c.password), c.unsafe) << c.user;
    }
    EXPECT_EQ(LoginCommand("U", "P"), "Login \"U\" \"P\"");
}

TEST(ConsoleTextTest, SetUpTexts) {
    ResetSharedState();
    Store(FixFlags[0], 1);
    Store(FixFlags[1], -1);
    Store(FixFlags[15], 1);  // beyond the fifteen fixable executors: not part of the text
    std::string expected = "Fix On Executor 1.1.1 ; Fix On Executor 1.1.2 ; ";
    for (int n = 3; n <= 15; ++n)
        expected += "Fix Off Executor 1.1." + std::to_string(n) + " ; ";
    EXPECT_EQ(FixedExecutorText(), expected);

    std::string lines;
    for (int n = 1; n <= 30; ++n)
        lines += "Exec " + std::to_string(n) + " At + 0 \r\n";
    EXPECT_EQ(ExecutorSetupText(), lines);
    ResetSharedState();
}

}  // namespace
}  // namespace surfmix
