#include "translate/echo_delay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace surfmix {
namespace {

// One step of a console's life: the bridge sends a level, or the console reports one.
struct Step {
    bool sent;
    int control, value;
    std::uint32_t tick;
};
Step Send(int control, int value, std::uint32_t tick) {
    return {true, control, value, tick};
}
Step Report(int control, int value, std::uint32_t tick) {
    return {false, control, value, tick};
}

// A hand ramping `control` from `from` by `step` every 10 ms, each level answered `delay` ms
// later with `rounding` added, starting at `start`.
std::vector<Step> Ramp(int control, int from, int step, int moves, std::uint32_t start,
                       std::uint32_t delay, int rounding = 0) {
    std::vector<Step> steps;
    for (int i = 0; i < moves; ++i)
        steps.push_back(Send(control, from + i * step, start + i * 10));
    for (int i = 0; i < moves; ++i)
        steps.push_back(Report(control, from + i * step + rounding, start + i * 10 + delay));
    return steps;
}

std::vector<Step> Join(std::vector<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(EchoDelayTest, LearnsHowLateTheConsoleAnswersItsOwnLevels) {
    const struct {
        std::string what;
        std::vector<Step> steps;
        std::optional<std::uint32_t> delay;
        int answered;  // reports taken as answers
    } cases[] = {
        {"an answer at once", Ramp(3, 1000, 160, 50, 1000, 0), 0, 50},
        {"answers 300 ms late", Ramp(3, 1000, 160, 50, 1000, 300), 300, 50},
        {"answers across the tick count's wrap", Ramp(3, 1000, 160, 50, 0xFFFFFF00u, 300), 300, 50},
        {"a console that never answers", Join({{Send(3, 5000, 1000), Send(4, 6000, 1010)}}),
         std::nullopt, 0},
        {"the console's own moves are no answers",
         {Send(3, 5000, 1000), Report(3, 9000, 1100), Report(4, 5000, 1100), Report(3, 5000, 4200)},
         std::nullopt,
         0},
        {"levels rounded to whole percents still answer", Ramp(3, 1000, 160, 50, 1000, 300, 44),
         300, 50},
        {"rounded further they do not", Ramp(3, 1000, 400, 20, 1000, 300, 100), std::nullopt, 0},
        // The closest level wins, the oldest of equals: the hand went back over the same levels.
        {"a hand going back and forth",
         {Send(3, 5000, 1000), Send(3, 6000, 1010), Send(3, 5000, 1020), Report(3, 5000, 1400),
          Report(3, 6010, 1410), Report(3, 5000, 1420)},
         400,
         3},
        // An answer to a later send ends the older ones: they are not answered after it.
        {"a console that answers only the newest level",
         {Send(3, 5000, 1000), Send(3, 6000, 1010), Send(3, 7000, 1020), Report(3, 7000, 1120),
          Report(3, 5000, 1130)},
         100,
         1},
        {"a console getting busy is followed at once",
         Join({Ramp(3, 1000, 160, 50, 1000, 100), Ramp(3, 1000, 160, 50, 2500, 600)}), 600, 100},
        // Slower answers count for 3 s after they came; then only the faster ones.
        {"a console getting quiet, within 3 s",
         Join({Ramp(3, 1000, 160, 50, 1000, 600), Ramp(3, 1000, 160, 50, 3000, 100)}), 600, 100},
        {"a console getting quiet, after 3 s",
         Join({Ramp(3, 1000, 160, 50, 1000, 600), Ramp(3, 1000, 160, 50, 3000, 100),
               Ramp(3, 1000, 160, 50, 5000, 100)}),
         100, 150},
    };
    for (const auto& c : cases) {
        // In the order they happen; a send before its answer at the same tick.
        auto steps = c.steps;
        const std::uint32_t base = steps.front().tick;
        std::stable_sort(steps.begin(), steps.end(), [base](const Step& a, const Step& b) {
            const std::uint32_t at = a.tick - base, bt = b.tick - base;
            return at != bt ? at < bt : a.sent && !b.sent;
        });
        EchoDelay echo;
        int answered = 0;
        for (const Step& s : steps) {
            if (s.sent) {
                echo.Sent(s.control, s.value, s.tick);
            } else if (echo.Reported(s.control, s.value, s.tick) != EchoDelay::Report::kOwn) {
                ++answered;
            }
        }
        EXPECT_EQ(echo.DelayMs(), c.delay) << c.what;
        EXPECT_EQ(answered, c.answered) << c.what;
    }
}

// Each report as the learner takes it: the console's own, the answer to the hand's latest level,
// or to one the hand has left since.
TEST(EchoDelayTest, ReportsAreTheConsolesOwnOrAnswersToTheLatestOrAnOlderSend) {
    using R = EchoDelay::Report;
    const struct {
        std::string what;
        std::vector<Step> steps;
        std::vector<R> reports;  // of the reports, in order
        std::optional<std::uint32_t> delay;
    } cases[] = {
        {"a ramp answered late: all but the last answer older sends",
         {Send(3, 1000, 1000), Send(3, 2000, 1010), Send(3, 3000, 1020), Report(3, 1000, 1300),
          Report(3, 2000, 1310), Report(3, 3000, 1320)},
         {R::kOlderAnswer, R::kOlderAnswer, R::kAnswer},
         300},
        {"other executors' sends do not make an answer older",
         {Send(3, 1000, 1000), Send(4, 2000, 1010), Report(3, 1000, 1100)},
         {R::kAnswer},
         100},
        // The console answers in the order it was sent to: once executor 4's later send is
        // answered, executor 3's earlier one never will be, and a level near it is a cue's.
        {"a move near a send the console went past is its own",
         {Send(3, 5000, 1000), Send(4, 2000, 1010), Report(4, 2000, 1060), Report(3, 5040, 2500)},
         {R::kAnswer, R::kOwn},
         50},
        {"a level of its own", {Send(3, 5000, 1000), Report(3, 9000, 1100)}, {R::kOwn}, {}},
    };
    for (const auto& c : cases) {
        EchoDelay echo;
        std::vector<R> reports;
        for (const Step& s : c.steps) {
            if (s.sent) {
                echo.Sent(s.control, s.value, s.tick);
            } else {
                reports.push_back(echo.Reported(s.control, s.value, s.tick));
            }
        }
        EXPECT_EQ(reports, c.reports) << c.what;
        EXPECT_EQ(echo.DelayMs(), c.delay) << c.what;
    }
}

TEST(EchoDelayTest, TheLearnedDelayFallsBackWhenAnswersStop) {
    EchoDelay echo;
    echo.Sent(3, 5000, 1000);
    echo.Reported(3, 5000, 1800);
    EXPECT_EQ(echo.DelayMs(1800), 800u);
    EXPECT_EQ(echo.DelayMs(4700), 800u);          // answered within the last 3 s
    EXPECT_EQ(echo.DelayMs(4800), std::nullopt);  // nothing answered for 3 s
    EXPECT_EQ(HoldOffForEchoDelay(echo.DelayMs(4800)), kMinHoldOffMs);
}

TEST(EchoDelayTest, HoldOffIsTheDelayAndAMarginWithinItsBounds) {
    const struct {
        std::optional<std::uint32_t> delay;
        std::uint32_t hold_off;
    } cases[] = {
        {std::nullopt, 200}, {0, 200},   {100, 200},   {150, 218},
        {300, 387},          {600, 725}, {1000, 1175}, {5000, 1175},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HoldOffForEchoDelay(c.delay), c.hold_off) << c.delay.value_or(-1);
}

}  // namespace
}  // namespace surfmix
