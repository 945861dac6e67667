// The guard every real MIDI layer puts between its driver's input thread and the core's input
// callback: once a port is being stopped or closed no call reaches the core any more, and the
// closer can wait, bounded, for the calls already inside.
//
// A call stuck in the core (behind a lock the closer holds, or waiting for the console) must not
// hang the closer, so the wait gives up after kCallbackDrainLimit and says so. Whatever such a
// call may still touch when it comes out is then kept, not freed (KeepToTheEnd): a leak at the
// end of the process is better than a write into freed memory.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace surfmix::midi {

inline constexpr std::chrono::milliseconds kCallbackDrainLimit{1000};

// Waits until done() holds, looking every 200 us, for at most `limit`. False when it still does
// not hold.
template <typename Done>
bool WaitBounded(Done done, std::chrono::milliseconds limit = kCallbackDrainLimit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class CallbackGuard {
  public:
    // One call from the driver's side, for as long as it lives. Counted before the closing flag
    // is read, so that a closer who has seen no call inside knows every later one sees the flag.
    class Pass {
      public:
        explicit Pass(CallbackGuard& guard) : guard_(guard) {
            guard_.in_flight_.fetch_add(1);
            open_ = !guard_.closing_.load();
        }
        ~Pass() { guard_.in_flight_.fetch_sub(1); }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

        // False once the guard is closed: the call must not reach the core.
        bool Open() const { return open_; }

      private:
        CallbackGuard& guard_;
        bool open_ = false;
    };

    void Close() { closing_.store(true); }
    bool Closed() const { return closing_.load(); }

    // Waits for the calls inside to end; false when one is still inside after `limit`.
    bool WaitIdle(std::chrono::milliseconds limit = kCallbackDrainLimit) const {
        return WaitBounded([this] { return in_flight_.load() == 0; }, limit);
    }

    // Closes, then waits. False means "still stuck": keep what the call may touch.
    bool CloseAndWait(std::chrono::milliseconds limit = kCallbackDrainLimit) {
        Close();
        return WaitIdle(limit);
    }

  private:
    std::atomic<bool> closing_{false};
    std::atomic<int> in_flight_{0};
};

// Keeps `object` alive to the end of the process, for a call still stuck inside the core that
// may touch it when it comes out. Held from a static list that is never destroyed, so it is
// neither freed by the static destructors nor reported as lost.
inline void KeepToTheEnd(std::shared_ptr<void> object) {
    static std::mutex* mutex = new std::mutex;
    static auto* kept = new std::vector<std::shared_ptr<void>>;
    std::lock_guard<std::mutex> hold(*mutex);
    kept->push_back(std::move(object));
}

}  // namespace surfmix::midi
