// The ring between a driver's input thread and the delivery thread, and the delivery thread
// itself: order, whole messages, drops when full, stopping, and a run the thread sanitizer sees.
#include "drivers/input_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/trace.h"

namespace surfmix::midi {
namespace {

using Bytes = std::vector<unsigned char>;

// A message of n bytes that tells its sequence number apart from its neighbours'.
Bytes Message(std::uint32_t seq, std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>((seq * 31 + i * 7) & 0x7F);
    if (n > 0) b[0] = n > 3 ? 0xF0 : 0x90;
    return b;
}

std::size_t SlotsFor(std::size_t n) {
    return std::max<std::size_t>(1, (n + InputRing::kSlotBytes - 1) / InputRing::kSlotBytes);
}

struct Received {
    Bytes bytes;
    std::uint32_t epoch;
    std::uint32_t stamp;
    bool operator==(const Received&) const = default;
};

// Pushes and pops in a seeded random order against a plain queue: a message goes in whole when
// its slots are free and not at all otherwise, and comes out as it went in, across many wraps.
TEST(InputRing, MatchesAQueueOfWholeMessagesAcrossTheWrap) {
    constexpr std::size_t kSlots = 8;  // 176 bytes: a longer message never fits
    InputRing ring(kSlots);
    std::deque<Received> model;
    std::size_t used = 0;
    std::mt19937 random(7);
    std::uint32_t seq = 0;
    int pushed = 0, refused = 0;
    for (int step = 0; step < 20000; ++step) {
        if (random() % 2 == 0) {
            const std::size_t n = random() % 200;
            const Received m{Message(seq, n), seq / 3, seq};
            ++seq;
            const bool fits = used + SlotsFor(n) <= kSlots;
            ASSERT_EQ(ring.Push(m.bytes.data(), n, m.epoch, m.stamp), fits) << "step " << step;
            if (fits) {
                model.push_back(m);
                used += SlotsFor(n);
                ++pushed;
            } else {
                ++refused;
            }
        } else {
            Received got{};
            const bool any = ring.Pop(got.bytes, got.epoch, got.stamp);
            ASSERT_EQ(any, !model.empty()) << "step " << step;
            if (!any) continue;
            ASSERT_EQ(got, model.front()) << "step " << step;
            used -= SlotsFor(model.front().bytes.size());
            model.pop_front();
        }
        ASSERT_EQ(ring.Empty(), model.empty());
    }
    // The walk went through both outcomes many times, and round the ring many times.
    EXPECT_GT(pushed, 1000);
    EXPECT_GT(refused, 1000);
}

// A handler the test can hold inside the "core".
class Recorder {
  public:
    void operator()(const Bytes& message, std::uint32_t epoch, std::uint32_t stamp) {
        std::unique_lock<std::mutex> hold(mutex_);
        got_.push_back(Received{message, epoch, stamp});
        changed_.notify_all();
        changed_.wait(hold, [this] { return !holding_; });
    }
    void Hold() {
        std::lock_guard<std::mutex> hold(mutex_);
        holding_ = true;
    }
    void Let() {
        std::lock_guard<std::mutex> hold(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    // Waits (generously) until n messages have come.
    bool WaitFor(std::size_t n) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return got_.size() >= n; });
    }
    std::vector<Received> Got() {
        std::lock_guard<std::mutex> hold(mutex_);
        return got_;
    }
    InputDelivery::Handler Handler() {
        return [this](const Bytes& m, std::uint32_t e, std::uint32_t s) { (*this)(m, e, s); };
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> got_;
    bool holding_ = false;
};

// Trace lines, as a test sink.
class TraceLines {
  public:
    TraceLines() {
        SetTraceSink([this](const std::string& line) {
            std::lock_guard<std::mutex> hold(mutex_);
            lines_.push_back(line);
            changed_.notify_all();
        });
    }
    ~TraceLines() { SetTraceSink(nullptr); }
    bool WaitFor(const std::string& line) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::seconds(10), [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> hold(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

bool Push(InputDelivery& d, const Received& m) {
    return d.Push(m.bytes.data(), m.bytes.size(), m.epoch, m.stamp);
}

TEST(InputDelivery, HandsOverEveryMessageInOrder) {
    TraceLines trace;
    Recorder core;
    InputDelivery delivery;
    delivery.Start(core.Handler());
    std::vector<Received> sent;
    for (std::uint32_t i = 0; i < 50; ++i) {
        sent.push_back(Received{Message(i, i % 70 + 1), 1, i});
        ASSERT_TRUE(Push(delivery, sent.back()));
    }
    ASSERT_TRUE(core.WaitFor(sent.size()));
    EXPECT_TRUE(delivery.Stop());
    EXPECT_EQ(core.Got(), sent);
    EXPECT_EQ(delivery.Dropped(), 0u);
    EXPECT_TRUE(trace.Lines().empty());
}

// The gap a loss leaves, as the recorder sees it: an empty message.
const Received kGap{{}, 0, 0};

TEST(InputDelivery, AFullRingDropsCountsTracesAndReportsTheGap) {
    TraceLines trace;
    Recorder core;
    InputDelivery delivery(8);
    delivery.Start(core.Handler(), [&core] { core(Bytes{}, 0, 0); });
    core.Hold();
    const Received first{Message(0, 3), 1, 0};
    ASSERT_TRUE(Push(delivery, first));
    ASSERT_TRUE(core.WaitFor(1));  // taken out of the ring, held in the core

    std::vector<Received> kept{first};
    for (std::uint32_t i = 1; i <= 8; ++i) {
        kept.push_back(Received{Message(i, 3), 1, i});
        ASSERT_TRUE(Push(delivery, kept.back())) << i;
    }
    EXPECT_FALSE(Push(delivery, Received{Message(9, 3), 1, 9}));
    EXPECT_FALSE(Push(delivery, Received{Message(10, 3), 1, 10}));
    EXPECT_EQ(delivery.Dropped(), 2u);

    core.Let();
    ASSERT_TRUE(core.WaitFor(kept.size()));
    EXPECT_TRUE(trace.WaitFor("MIDI driver: input messages dropped: 2"));

    // The gap comes before the next message that gets through, once; a loss the driver reports
    // likewise.
    std::vector<Received> expected = kept;  // the ones that fitted, in order
    for (std::uint32_t i = 11; i <= 13; ++i) {
        if (i == 12) delivery.MarkGap();
        const Received m{Message(i, 3), 1, i};
        ASSERT_TRUE(Push(delivery, m));
        if (i != 13) expected.push_back(kGap);
        expected.push_back(m);
    }
    ASSERT_TRUE(core.WaitFor(expected.size()));
    EXPECT_TRUE(delivery.Stop());
    EXPECT_EQ(core.Got(), expected);
}

TEST(InputDelivery, StopEndsAnIdleThreadAndGivesUpOnAStuckHandler) {
    {
        InputDelivery never_started;
        EXPECT_TRUE(never_started.Stop());
    }
    {
        Recorder core;
        InputDelivery idle;
        idle.Start(core.Handler());
        EXPECT_TRUE(idle.Stop());  // asleep on its wake-up, which the stop gives
    }
    Recorder core;
    InputDelivery delivery;
    delivery.Start(core.Handler());
    core.Hold();
    ASSERT_TRUE(Push(delivery, Received{Message(0, 3), 1, 0}));
    ASSERT_TRUE(core.WaitFor(1));
    ASSERT_TRUE(Push(delivery, Received{Message(1, 3), 1, 1}));
    EXPECT_FALSE(delivery.Stop(std::chrono::milliseconds(20)));  // still inside the core
    core.Let();
    EXPECT_TRUE(delivery.Stop());
    EXPECT_EQ(core.Got().size(), 1u);  // what was left in the ring is not delivered after a stop
}

// A port's close: Finish hands over what the ring still holds, in order, and ends. A thread
// stuck in the core is let go with what it touches, which it frees itself when it ends.
TEST(InputDelivery, FinishHandsOverTheRestAndAThreadLetGoFreesWhatItHolds) {
    {
        Recorder core;
        InputDelivery delivery;
        delivery.Start(core.Handler());
        core.Hold();
        ASSERT_TRUE(Push(delivery, Received{Message(0, 3), 1, 0}));
        ASSERT_TRUE(core.WaitFor(1));
        ASSERT_TRUE(Push(delivery, Received{Message(1, 3), 1, 1}));
        EXPECT_FALSE(delivery.Finish(std::chrono::milliseconds(20)));  // still inside the core
        core.Let();
        EXPECT_TRUE(delivery.Finish());
        EXPECT_EQ(core.Got().size(), 2u);
    }
    Recorder core;
    struct Owned {
        InputDelivery delivery;
    };
    auto owned = std::make_shared<Owned>();
    std::weak_ptr<Owned> watch = owned;
    owned->delivery.Start(core.Handler());
    core.Hold();
    ASSERT_TRUE(Push(owned->delivery, Received{Message(0, 3), 1, 0}));
    ASSERT_TRUE(core.WaitFor(1));
    ASSERT_TRUE(Push(owned->delivery, Received{Message(1, 3), 1, 1}));
    EXPECT_FALSE(owned->delivery.Finish(std::chrono::milliseconds(20)));
    owned->delivery.AbandonTo(owned);
    owned.reset();
    EXPECT_FALSE(watch.expired());
    core.Let();
    EXPECT_TRUE(WaitBounded([&] { return watch.expired(); }));
    EXPECT_EQ(core.Got().size(), 2u);
}

// A writer thread against the delivery thread, for the thread sanitizer: every message arrives
// once, whole and in order. The writer tries again when the ring is full (a real input thread
// drops instead), so nothing is lost and the drops are only counted.
TEST(InputDelivery, WriterAndDeliveryThreadsShareTheRingSafely) {
    TraceLines trace;
    constexpr std::uint32_t kCount = 20000;
    std::atomic<std::uint32_t> next{0};
    std::atomic<bool> wrong{false};
    std::atomic<std::uint32_t> first_wrong{0};
    InputDelivery delivery(64);
    delivery.Start([&](const Bytes& m, std::uint32_t epoch, std::uint32_t stamp) {
        const std::uint32_t want = next.load();
        if (stamp != want || epoch != want / 100 || m != Message(want, want % 50 + 1)) {
            if (!wrong.exchange(true)) first_wrong = want;
        }
        next.store(want + 1);
    });
    std::thread writer([&] {
        for (std::uint32_t i = 0; i < kCount; ++i) {
            const Bytes m = Message(i, i % 50 + 1);
            while (!delivery.Push(m.data(), m.size(), i / 100, i))
                std::this_thread::yield();
        }
    });
    writer.join();
    EXPECT_TRUE(WaitBounded([&] { return next.load() == kCount; }, std::chrono::seconds(30)));
    EXPECT_TRUE(delivery.Stop());
    EXPECT_FALSE(wrong.load()) << "first wrong message " << first_wrong.load();
    EXPECT_EQ(next.load(), kCount);
}

// A message that comes just as the thread, finding the ring empty, goes to sleep must still
// wake it. The thread traces earlier drops in exactly that moment, so the test's trace sink,
// running there, is where the message is pushed from.
TEST(InputDelivery, AMessageComingAsTheThreadFallsAsleepIsDelivered) {
    Recorder core;
    InputDelivery delivery(2);
    const Received late{Message(9, 3), 1, 9};
    std::atomic<bool> pushed{false};
    SetTraceSink([&](const std::string& line) {
        if (line == "MIDI driver: input messages dropped: 1" && !pushed.exchange(true)) {
            Push(delivery, late);
        }
    });
    delivery.Start(core.Handler());
    core.Hold();
    ASSERT_TRUE(Push(delivery, Received{Message(0, 3), 1, 0}));
    ASSERT_TRUE(core.WaitFor(1));
    ASSERT_TRUE(Push(delivery, Received{Message(1, 3), 1, 1}));
    ASSERT_TRUE(Push(delivery, Received{Message(2, 3), 1, 2}));
    ASSERT_FALSE(Push(delivery, Received{Message(3, 3), 1, 3}));  // full: one drop to trace
    core.Let();
    EXPECT_TRUE(core.WaitFor(4));
    EXPECT_TRUE(pushed.load());
    EXPECT_TRUE(delivery.Stop());
    SetTraceSink(nullptr);
    const auto got = core.Got();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3], late);
}

}  // namespace
}  // namespace surfmix::midi
