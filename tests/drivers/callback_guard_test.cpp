// The guard between a driver's input thread and the core: what a close waits for, what it shuts
// out, and what it keeps when a call does not come back in time.
#include "drivers/callback_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace surfmix::midi {
namespace {

// A call the test holds inside the "core" until it lets it go.
class HeldCall {
  public:
    void Enter() {
        std::unique_lock<std::mutex> hold(mutex_);
        inside_ = true;
        changed_.notify_all();
        changed_.wait(hold, [this] { return released_; });
    }
    void WaitInside() {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [this] { return inside_; });
    }
    void Release() {
        std::lock_guard<std::mutex> hold(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool inside_ = false;
    bool released_ = false;
};

TEST(CallbackGuard, CloseWaitsForTheCallInsideAndShutsOutLaterOnes) {
    CallbackGuard guard;
    HeldCall held;
    std::atomic<bool> core_done{false};
    std::thread caller([&] {
        CallbackGuard::Pass pass(guard);
        EXPECT_TRUE(pass.Open());
        held.Enter();
        core_done = true;
    });
    held.WaitInside();

    bool closed = false, done_when_closed = false;
    std::thread closer([&] {
        closed = guard.CloseAndWait();
        done_when_closed = core_done.load();
    });
    while (!guard.Closed())
        std::this_thread::yield();
    // Room for a closer that does not wait to come back before the call has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held.Release();
    closer.join();
    caller.join();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(done_when_closed);

    CallbackGuard::Pass late(guard);
    EXPECT_FALSE(late.Open());
}

TEST(CallbackGuard, NoCallReachesTheCoreOnceACloseHasReturned) {
    CallbackGuard guard;
    std::atomic<int> core_calls{0};
    std::atomic<bool> quit{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            while (!quit.load()) {
                CallbackGuard::Pass pass(guard);
                if (pass.Open()) core_calls.fetch_add(1);
            }
        });
    }
    while (core_calls.load() < 1000)
        std::this_thread::yield();
    ASSERT_TRUE(guard.CloseAndWait());
    const int at_close = core_calls.load();
    // The callers go on calling for a while after the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    quit = true;
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(core_calls.load(), at_close);
}

TEST(CallbackGuard, AStuckCallIsReportedAndWhatItTouchesIsKept) {
    struct Port {
        CallbackGuard guard;
        int touched = 0;
    };
    auto port = std::make_shared<Port>();
    Port* raw = port.get();
    std::weak_ptr<Port> watch = port;
    HeldCall held;
    std::thread caller([&held, raw] {
        CallbackGuard::Pass pass(raw->guard);
        if (!pass.Open()) return;
        held.Enter();
        raw->touched = 1;  // after the closer gave up: must not land in freed memory
    });
    held.WaitInside();

    const bool done = port->guard.CloseAndWait(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);
    if (!done) KeepToTheEnd(port);
    port.reset();
    EXPECT_FALSE(watch.expired());

    held.Release();
    caller.join();
    auto kept = watch.lock();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->touched, 1);
    EXPECT_TRUE(kept->guard.WaitIdle());
}

}  // namespace
}  // namespace surfmix::midi
