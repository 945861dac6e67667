// An in-memory network behind the datagram interface: what the bridge's sockets send is kept,
// datagrams are handed to a bound socket from any sender, and single calls can be made to fail.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "console/datagram_api.h"

namespace surfmix::testing {

inline std::uint32_t Ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    const std::uint8_t bytes[4] = {a, b, c, d};
    std::uint32_t address = 0;
    std::memcpy(&address, bytes, sizeof address);  // network order
    return address;
}

// One mutex and one condition variable serve the network and its sockets, so a test thread and the
// threads receiving on sockets can work at once. Each socket keeps a reference to the network and
// locks its mutex on destruction, so the network must outlive every socket it opened.
class FakeNetwork : public net::DatagramApi {
  public:
    struct Datagram {
        std::vector<std::uint8_t> bytes;
        std::uint32_t address = 0;  // the receiver's when sent, the sender's when received
        std::uint16_t port = 0;
    };

    class Socket : public net::DatagramSocket {
      public:
        Socket(FakeNetwork& net, std::uint16_t port) : net_(net), port_(port) {}
        // Takes the network's mutex through Unbind, so a socket must not be destroyed by code
        // already holding it.
        ~Socket() override { net_.Unbind(port_, this); }
        int SendTo(const std::uint8_t* data, std::size_t size, std::uint32_t address,
                   std::uint16_t port) override {
            std::lock_guard<std::mutex> hold(net_.mutex_);
            // A failed send leaves no entry in the list that Sent returns.
            if (net_.send_fails_) return net::kReceiveFailed;
            net_.sent_.push_back({{data, data + size}, address, port});
            net_.changed_.notify_all();
            return static_cast<int>(size);
        }
        // Blocks until a wake, a failure or a datagram. It copies at most capacity bytes but
        // returns the datagram's full length: 10 bytes read into room for 4 copy 4 and return 10.
        int ReceiveOrWake(std::uint8_t* data, std::size_t capacity, std::uint32_t* from) override {
            std::unique_lock<std::mutex> hold(net_.mutex_);
            in_wait_ = true;  // whatever it took before is handled
            // WaitTaken may be waiting for exactly this flag. It can check it once the wait below
            // releases the mutex.
            net_.changed_.notify_all();
            net_.changed_.wait(hold, [&] { return woken_ || fail_ || !queue_.empty(); });
            in_wait_ = false;
            // The order decides when several hold: a wake beats a failure, and both beat queued
            // datagrams, which then stay in the queue.
            if (woken_) return net::kReceiveWoken;
            if (fail_) return net::kReceiveFailed;
            Datagram d = std::move(queue_.front());
            queue_.pop_front();
            std::memcpy(data, d.bytes.data(), std::min(capacity, d.bytes.size()));
            if (from != nullptr) *from = d.address;
            return static_cast<int>(d.bytes.size());
        }
        void Wake() override {
            std::lock_guard<std::mutex> hold(net_.mutex_);
            // Never cleared, so a wake that comes before the receive is not lost, and later
            // receives on this socket return at once too.
            woken_ = true;
            net_.changed_.notify_all();
        }
        std::string ErrorText() override { return "the fake's failure"; }

      private:
        friend class FakeNetwork;
        FakeNetwork& net_;
        std::uint16_t port_;
        std::deque<Datagram> queue_;  // under net_.mutex_
        bool woken_ = false;
        bool fail_ = false;
        bool in_wait_ = false;
    };

    std::unique_ptr<net::DatagramSocket> Open(std::uint32_t /*address*/, std::uint16_t port,
                                              std::string* error) override {
        std::lock_guard<std::mutex> hold(mutex_);
        // Counts attempts, so refused opens are included.
        ++opens_;
        // Port 0 skips this check and is never entered in bound_, so any number of such sockets
        // can exist together.
        if (port != 0 && (refused_ports_.count(port) != 0 || bound_.count(port) != 0)) {
            if (error != nullptr) *error = "Address already in use";
            return nullptr;
        }
        if (port == 0 && send_open_fails_) {
            if (error != nullptr) *error = "No buffer space available";
            return nullptr;
        }
        auto socket = std::make_unique<Socket>(*this, port);
        // A plain pointer, since the caller owns the socket; the socket's destructor takes the
        // entry out again.
        if (port != 0) bound_[port] = socket.get();
        return socket;
    }
    bool IsLocalAddress(std::uint32_t address) override {
        std::lock_guard<std::mutex> hold(mutex_);
        ++local_lookups_;
        return local_.count(address) != 0;
    }

    // A datagram to the socket bound at `port`; false when none is.
    bool Deliver(std::uint16_t port, std::uint32_t from, std::vector<std::uint8_t> bytes) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = bound_.find(port);
        if (it == bound_.end()) return false;
        // The port stays 0 because ReceiveOrWake reports only the sender's address.
        it->second->queue_.push_back({std::move(bytes), from, 0});
        changed_.notify_all();
        return true;
    }
    // Until every datagram delivered has been handled: each bound socket's receiver is back
    // waiting with nothing queued.
    void WaitTaken() {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [&] {
            for (const auto& [port, socket] : bound_) {
                // Both tests are needed. After Deliver, in_wait_ is still true until the receiver
                // runs, so only the queue shows the work; once the datagram is popped the queue is
                // empty, and only in_wait_ shows it is still being handled. A failed socket need
                // not be waiting, but its queue must be empty.
                if (!socket->queue_.empty() || !(socket->in_wait_ || socket->fail_)) return false;
            }
            return true;
        });
    }
    // The receive of the socket at `port` fails from now on.
    void FailReceive(std::uint16_t port) {
        std::lock_guard<std::mutex> hold(mutex_);
        // The mark belongs to the socket, not the port: a socket opened there later starts without
        // it, and an unbound port is ignored.
        if (auto it = bound_.find(port); it != bound_.end()) it->second->fail_ = true;
        changed_.notify_all();
    }
    bool Bound(std::uint16_t port) {
        std::lock_guard<std::mutex> hold(mutex_);
        return bound_.count(port) != 0;
    }
    // Affects later calls of Open only; a socket already bound to the port keeps working.
    void RefusePort(std::uint16_t port, bool refuse) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (refuse) {
            refused_ports_.insert(port);
        } else {
            refused_ports_.erase(port);
        }
    }
    void FailSends(bool fail) {
        std::lock_guard<std::mutex> hold(mutex_);
        send_fails_ = fail;
    }
    void FailSendOpen(bool fail) {
        std::lock_guard<std::mutex> hold(mutex_);
        send_open_fails_ = fail;
    }
    void AddLocal(std::uint32_t address) {
        std::lock_guard<std::mutex> hold(mutex_);
        local_.insert(address);
    }
    std::vector<Datagram> Sent() {
        std::lock_guard<std::mutex> hold(mutex_);
        // A copy made under the mutex, so the caller can inspect it while sockets go on sending.
        return sent_;
    }
    int Opens() {
        std::lock_guard<std::mutex> hold(mutex_);
        return opens_;
    }
    int LocalLookups() {
        std::lock_guard<std::mutex> hold(mutex_);
        return local_lookups_;
    }

  private:
    void Unbind(std::uint16_t port, Socket* socket) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = bound_.find(port);
        // The pointer is compared so that a socket can remove only its own entry.
        if (it != bound_.end() && it->second == socket) {
            bound_.erase(it);  // what it had not taken is gone with it
        }
        // Wakes WaitTaken to check again, as it no longer has to wait for this socket.
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint16_t, Socket*> bound_;
    std::set<std::uint16_t> refused_ports_;
    std::set<std::uint32_t> local_;
    std::vector<Datagram> sent_;
    bool send_fails_ = false;
    bool send_open_fails_ = false;
    int opens_ = 0;
    int local_lookups_ = 0;
};

}  // namespace surfmix::testing
