// The trace as a sink sees it: repeats collapsed into one counted line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/trace.h"

namespace surfmix {
namespace {

using Lines = std::vector<std::string>;

constexpr char kFlush[] = "<flush>";  // an input step that calls FlushTrace instead

// `in` is fed line by line; `out` is all the sink must have seen once a last flush has followed.
struct Case {
    const char* name;
    Lines in;
    Lines out;
};

class TraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The sink holds `this`, so it must be taken out before the fixture is destroyed; TearDown
        // does that.
        SetTraceSink([this](const std::string& line) { seen_.push_back(line); });
    }
    void TearDown() override {
        FlushTrace();
        SetTraceSink(nullptr);
    }
    Lines seen_;
};

TEST_F(TraceTest, RepeatsCollapseIntoOneCountedLine) {
    const std::string rep = "MIDI midiInUnPrepareHeader:  failed with 5";
    const Case cases[] = {
        {"distinct lines pass as they are", {"a", "b", "a"}, {"a", "b", "a"}},
        {"a repeat is counted, written when another line comes",
         {"a", "a", "b"},
         {"a", "a (repeated 1 more time)", "b"}},
        {"a long run becomes one line", Lines(513, rep), {rep, rep + " (repeated 512 more times)"}},
        {"a flush writes the count held back",
         {"a", "a", "a", kFlush},
         {"a", "a (repeated 2 more times)"}},
        {"after a flush the same line starts a new run",
         {"a", "a", kFlush, "a", "a", kFlush},
         {"a", "a (repeated 1 more time)", "a", "a (repeated 1 more time)"}},
        {"a flush with nothing held back writes nothing", {"a", kFlush, kFlush}, {"a"}},
        {"runs of two lines each",
         {"a", "a", "b", "b", "b", "a"},
         {"a", "a (repeated 1 more time)", "b", "b (repeated 2 more times)", "a"}},
        {"empty lines are lines too", {"", "", "x"}, {"", " (repeated 1 more time)", "x"}},
        {"lines differing only at the end are different", {"ab", "abc", "ab"}, {"ab", "abc", "ab"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Flushed before the clear, so a count still held from earlier lands in the old list and
        // is dropped with it.
        FlushTrace();  // each case starts a fresh run
        seen_.clear();
        for (const std::string& line : c.in) {
            // Compared by content, so this text can never itself be traced as a line.
            if (line == kFlush) {
                FlushTrace();
            } else {
                Trace(line);
            }
        }
        // Writes a count still held when the input ends. Of the 513 equal lines, the first passes
        // at once and 512 are only counted; no other line follows to bring that count out.
        FlushTrace();
        EXPECT_EQ(seen_, c.out);
    }
}

TEST_F(TraceTest, ChangingTheSinkHandsTheHeldCountToTheOldOne) {
    Trace("x");
    Trace("x");
    Trace("x");
    Lines other;
    SetTraceSink([&](const std::string& line) { other.push_back(line); });
    // No flush was called: the first x passed at once, and the change of sink wrote the two held
    // back.
    EXPECT_EQ(seen_, (Lines{"x", "x (repeated 2 more times)"}));
    // The new sink starts afresh: the same line is written to it, not counted.
    Trace("x");
    EXPECT_EQ(other, Lines{"x"});
    // The other sink refers to a local, so the fixture's own goes back before that local dies;
    // TearDown still flushes.
    SetTraceSink([this](const std::string& line) { seen_.push_back(line); });
}

}  // namespace
}  // namespace surfmix
