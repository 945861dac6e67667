// What the console link tests share: the socket layer started once per test program, a
// millisecond stopwatch, and the page changes the listener has posted.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "console/socket.h"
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

// NewPage of every queued event, in order; the queue is left empty.
inline std::vector<int> TakeNewPages() {
    std::vector<int> pages;
    std::lock_guard<std::recursive_mutex> hold(QueueLock);
    for (const ControlEvent& e : EventQueue)
        pages.push_back(e.NewPage);
    EventQueue.clear();
    return pages;
}

}  // namespace surfmix::testing
