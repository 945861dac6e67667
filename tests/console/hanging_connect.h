// The platform's sockets behind a console whose firewall drops the connection: every connect
// hangs until its wake is given (a connect that takes no wake hangs until the test lets it go),
// as a SYN that is never answered does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "console/socket_api.h"
#include "tests/console/forwarding_sockets.h"

namespace surfmix::test {

class HangingConnect : public ForwardingSockets {
  public:
    HangingConnect() {
        // A listening socket nobody connects to is never readable: a wait on it ends only by
        // its wake.
        deaf_ = api_.OpenTcp();
        api_.Listen(deaf_, api_.ParseAddress("127.0.0.1"), 0, nullptr);
    }
    ~HangingConnect() override {
        Release();
        api_.Close(deaf_);
    }
    int Connect(net::Handle, std::uint32_t, std::uint16_t) override {
        std::unique_lock<std::mutex> hold(mutex_);
        ++hanging_;
        changed_.notify_all();
        changed_.wait(hold, [this] { return released_; });
        --hanging_;
        return -1;
    }
    int ConnectOrWake(net::Handle, std::uint32_t, std::uint16_t, net::Handle w, int ms) override {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            ++hanging_;
            changed_.notify_all();
        }
        const int r = api_.WaitReadableOrWake(deaf_, w, ms);
        std::lock_guard<std::mutex> hold(mutex_);
        --hanging_;
        return r == 2 ? 2 : -1;
    }

    // A connect is hanging now.
    bool WaitUntilHanging(std::chrono::milliseconds limit = std::chrono::seconds(3)) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, limit, [this] { return hanging_ > 0; });
    }
    // Lets a connect that takes no wake fail (a test that found it hanging ends).
    void Release() {
        std::lock_guard<std::mutex> hold(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    net::Handle deaf_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    int hanging_ = 0;
    bool released_ = false;
};

}  // namespace surfmix::test
