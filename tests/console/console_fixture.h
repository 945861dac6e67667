// What the console link tests share: the socket layer started once per test program, a
// millisecond stopwatch, and the page changes the listener has posted.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "console/socket.h"
#include "core/state.h"
#include "translate/event_queue.h"

namespace surfmix::testing {

using Clock = std::chrono::steady_clock;

class SocketLayer : public ::testing::Environment {
    void SetUp() override { SocketLayerStart(); }
    void TearDown() override { SocketLayerStop(); }
};
[[maybe_unused]] inline ::testing::Environment* const kSocketLayer =
    ::testing::AddGlobalTestEnvironment(new SocketLayer);

inline long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The page each queued page event leads to, in order, counted as the dispatcher does (a page +
// or - from the page before it, CurrentPage first, which follows); the queue is left empty.
inline std::vector<int> TakeNewPages() {
    std::vector<int> pages;
    std::lock_guard<std::recursive_mutex> hold(QueueLock);
    for (const ControlEvent& e : EventQueue) {
        int page = e.NewPage;
        if (page == 0 && e.PageStep != 0) {
            page = Load(CurrentPage) + e.PageStep;
            if (page < 1 || page > kLastPage) page = 0;
        }
        if (page != 0) Store(CurrentPage, page);
        pages.push_back(page);
    }
    EventQueue.clear();
    return pages;
}

}  // namespace surfmix::testing
