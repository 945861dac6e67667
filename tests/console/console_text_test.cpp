// The console link's pure text rules: cleaning, token search, reply classification, page rules,
// login safety and the set-up texts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "console/exchange.h"
#include "console/link.h"
#include "console/listener.h"
#include "core/state.h"

namespace surfmix {
namespace {

using namespace std::string_literals;

TEST(ConsoleTextTest, CleaningDropsEscapesZeroAndOneBytes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain [Channel]>", "plain [Channel]>"},
        {"\x1b[1;32mGreen\x1b[0m text", "Green text"},
        {"a\x1b[2Jb\x1b[Hc", "ac"},                 // only 'm' and 'H' end a sequence
        {"x\x1b[31\x1b[0my", "xy"},                 // a second ESC keeps the flag set
        {"open\x1b[33", "open"},                    // cut sequence: the rest is dropped here
        {"2mHello", "2mHello"},                     // ... and its tail stays in the next read
        {"Exec\0uting\x01 : X"s, "Executing : X"},  // zero and one bytes vanish
        {"\0\x01\0\x01"s, ""},
        {"\xff\xfb\x01hi"s, "\xff\xfbhi"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CleanConsoleBytes(c.in.data(), c.in.size()), c.out) << c.in;
    }
    EXPECT_EQ(StripAnsi("x\x01y"), "x\x01y");  // StripAnsi alone keeps other bytes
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

TEST(ConsoleTextTest, ListenerPageRules) {
    struct Case {
        std::string text;
        std::int32_t current;
        std::string last_before;
        std::int32_t new_page;  // 0: no event
        std::string last_after;
    } cases[] = {
        {"Executing : Page +\r\n", 999, "", 0, ""},
        {"Executing : Page +\r\n", 5, "", 6, ""},
        {"Executing : FaderPage -\r\n", 1, "", 0, ""},
        {"Executing : FaderPage -\r\n", 3, "", 2, ""},
        {"Executing : Page 12\r\n", 1, "", 12, ""},
        {"Executing : FaderPage 1000\r\n", 1, "", 0, ""},
        {"Executing : Page 0\r\n", 1, "", 0, ""},
        {"Executing : Page -3\r\n", 4, "", 3, ""},  // "PAGE -" is a page down
        {"Done : Page 999", 1, "", 999, ""},
        {"Macro : Page 7", 1, "", 7, ""},
        {"Realtime: Page 8", 1, "", 8, ""},
        {"Page 5\r\n", 1, "", 0, ""},                 // no prefix
        {"Executing : Fixture 3\r\n", 1, "", 0, ""},  // no PAGE
        {"executing : page +\r\n", 5, "", 0, ""},     // prefix only in exact case
        {"Executing : Page +\r\nExecuting : Page +\r\n", 5, "", 6, ""},  // one request per read
        {"Executing : Page +\r\nExecuting : Page 7\r\n", 5, "", 6, ""},  // page up wins
        {" [Channel]>Executing : Page 12", 1, "", 0, ""},  // the number must be the 2nd field
        {"Executing : Page 99999999999999999999", 1, "", 0, ""},
        // Own feedback is ignored once; the same text later follows the page rules.
        {"Executing : FaderPage $FADERPAGE\r\n", 1, "FaderPage $FADERPAGE", 0, ""},
        {"Executing : Page 3\r\n", 1, "page 3", 0, ""},
        {"Executing : Page 3\r\n", 1, "", 3, ""},
        {"Executing : Page 3\r\n", 1, "Fix On", 3, "Fix On"},
        {"Executing : Fixture 1", 1, "Fixture 1", 0, "Fixture 1"},  // gate first: kept
    };
    for (const Case& c : cases) {
        std::string last = c.last_before;
        PageRequest r = JudgeConsoleText(c.text, last);
        EXPECT_EQ(NextPage(r, c.current), c.new_page) << c.text << " at " << c.current;
        EXPECT_EQ(last, c.last_after) << c.text;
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
