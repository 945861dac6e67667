/*
 * Tests the queue that carries ControlEvent records from producer threads to a dispatcher thread.
 * PostEvent lets a producer fill in a new record while the queue is locked, and DrainEvents hands
 * records to a callback until StopRequested is set and QueueSignal wakes it. Queue, flag and
 * signal are shared globals, so the fixture resets them before each test.
 */
#include "translate/event_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/state.h"

namespace surfmix {
namespace {

class EventQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetSharedState();
        ResetEventQueue();
    }
    void TearDown() override { ResetEventQueue(); }
};

TEST_F(EventQueueTest, RecordsFromSeveralProducersAreHandledInAppendOrder) {
    constexpr int kProducers = 4;
    constexpr int kEach = 5000;
    std::uint32_t sequence = 0;  // guarded by QueueLock: stamped while the record is appended
    std::vector<std::uint32_t> handled;
    handled.reserve(kProducers * kEach);

    std::thread dispatcher(
        [&] { DrainEvents([&](const ControlEvent& e) { handled.push_back(e.ForwardMessage); }); });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                // The number is taken inside the callback, so numbering order and append order are
                // one. Numbered before the call, two producers could append in the opposite order
                // and the check below would fail.
                PostEvent([&](ControlEvent& e) { e.ForwardMessage = ++sequence; });
            }
        });
    }
    for (auto& t : producers)
        t.join();
    // Producers are joined first, so all records are queued by now. The flag goes before the
    // signal because a dispatcher woken without seeing it could wait again with nothing left to
    // wake it.
    Store(StopRequested, 1u);
    QueueSignal.Release();
    dispatcher.join();

    ASSERT_EQ(handled.size(), static_cast<size_t>(kProducers * kEach));
    // With 20000 records, comparing each with its position shows swapped, lost and repeated ones
    // alike.
    for (size_t i = 0; i < handled.size(); ++i)
        ASSERT_EQ(handled[i], i + 1) << "at " << i;
}

TEST_F(EventQueueTest, ExtraSignalsFindAnEmptyQueueAndHandleNothingTwice) {
    PostEvent([](ControlEvent& e) { e.NewPage = 7; });
    QueueSignal.Release();
    QueueSignal.Release();
    int calls = 0;
    Store(StopRequested, 0u);
    std::thread dispatcher([&] {
        DrainEvents([&](const ControlEvent& e) {
            ++calls;
            EXPECT_EQ(e.NewPage, 7);
        });
    });
    // Three counts: one wake drains the record, the others find an empty list.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Store(StopRequested, 1u);
    QueueSignal.Release();
    dispatcher.join();
    // A plain int is enough, since join() orders the dispatcher's writes before this read.
    EXPECT_EQ(calls, 1);
}

TEST_F(EventQueueTest, RecordsQueuedAtShutdownAreDrainedBeforeTheDispatcherEnds) {
    for (int i = 1; i <= 10; ++i)
        PostEvent([i](ControlEvent& e) { e.NewPage = i; });
    std::vector<int> pages;
    // The shutdown order: the flag first, then one more signal.
    Store(StopRequested, 1u);
    QueueSignal.Release();
    // The dispatcher starts with the flag already set, so it has to empty the queue before obeying
    // it.
    std::thread dispatcher(
        [&] { DrainEvents([&](const ControlEvent& e) { pages.push_back(e.NewPage); }); });
    dispatcher.join();
    ASSERT_EQ(pages.size(), 10u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(pages[i], i + 1);
}

TEST_F(EventQueueTest, NewRecordsAreZeroFilledApartFromTheProducersFields) {
    PostEvent([](ControlEvent& e) { e.MscRequested = 1; });
    std::lock_guard<std::recursive_mutex> hold(QueueLock);  // recursive: the owner may re-enter
    std::lock_guard<std::recursive_mutex> again(QueueLock);
    ASSERT_EQ(EventQueue.size(), 1u);
    const ControlEvent& e = EventQueue.front();
    EXPECT_EQ(e.MscRequested, 1);
    // The OR is 0 only if both fields are.
    EXPECT_EQ(e.FeedbackRequested | e.CoarseRequested, 0);
    EXPECT_EQ(e.ForwardMessage, 0u);
    EXPECT_EQ(e.NewPage, 0);
    EXPECT_EQ(e.MscPage | e.MscFader | e.MscValue, 0);
}

TEST(CountingSemaphoreTest, CountsEveryReleaseAndTimesOut) {
    CountingSemaphore s;
    EXPECT_FALSE(s.TryAcquireFor(1));
    s.Release();
    s.Release();
    // A timeout of 0 just polls: two releases allow two acquires, and the third fails.
    EXPECT_TRUE(s.TryAcquireFor(0));
    EXPECT_TRUE(s.TryAcquireFor(0));
    EXPECT_FALSE(s.TryAcquireFor(0));
}

}  // namespace
}  // namespace surfmix
