/*
 * Carries MIDI input from one writer thread to one reader thread through a ring of fixed slots,
 * and runs the thread that hands it on. Two counters that only grow mark the read and write
 * positions; each is stored once per message, after its slots are dealt with, so neither side sees
 * half a message. InputDelivery's thread takes messages out and calls the handler, sleeping on a
 * semaphore when the ring is empty. Start comes first; Stop, Finish or an abandon call then
 * settles who waits for the thread.
 */
#include "drivers/input_ring.h"

#include <pthread.h>
#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/trace.h"
#include "drivers/core_progress.h"

namespace surfmix::midi {

InputRing::InputRing(std::size_t slots)
    : mask_(slots - 1), slots_(new Slot[slots]()) {  // zeroed now: no page faults on first use
    // A power of two lets `& mask_` turn a growing counter into a slot index: with 16,384 slots
    // the mask is 16,383, and position 16,385 lands in slot 1.
    if (slots == 0 || (slots & mask_) != 0) std::abort();
}

bool InputRing::Push(const unsigned char* data, std::size_t n, std::uint32_t epoch,
                     std::uint32_t stamp, bool after_gap) {
    // Rounds up: 21 bytes take one slot, 22 take two. An empty message still takes one, with
    // length 0.
    const std::size_t need = std::max<std::size_t>(1, (n + kSlotBytes - 1) / kSlotBytes);
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    // Tail minus head is the number of slots in use. The acquire pairs with the reader's release,
    // so a slot is reused only after its bytes were copied out.
    if (need > mask_ + 1 - (tail - head_.load(std::memory_order_acquire))) return false;
    for (std::size_t i = 0; i < need; ++i) {
        Slot& s = slots_[(tail + i) & mask_];
        // The last slot takes the remainder: 50 bytes are split 21, 21, 8.
        const std::size_t k = std::min(kSlotBytes, n - i * kSlotBytes);
        s.epoch = epoch;
        s.stamp = stamp;
        s.length = static_cast<std::uint8_t>(k);
        s.more = i + 1 < need;
        s.after_gap = after_gap && i == 0;
        if (k > 0) std::memcpy(s.bytes, data + i * kSlotBytes, k);
    }
    // Sequentially consistent: the reader's going to sleep is ordered against it.
    tail_.store(tail + need);
    return true;
}

bool InputRing::Pop(std::vector<unsigned char>& out, std::uint32_t& epoch, std::uint32_t& stamp,
                    bool* after_gap) {
    std::uint64_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load()) return false;
    if (after_gap != nullptr) *after_gap = slots_[head & mask_].after_gap;
    out.clear();
    const Slot* s = nullptr;
    do {
        s = &slots_[head++ & mask_];
        out.insert(out.end(), s->bytes, s->bytes + s->length);
    } while (s->more);
    // Every slot of a message carries the same epoch and stamp, so the last one serves; the gap
    // mark is on the first only.
    epoch = s->epoch;
    stamp = s->stamp;
    head_.store(head, std::memory_order_release);
    return true;
}

std::size_t InputRing::FrontLength() const {
    std::uint64_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load()) return 0;
    std::size_t n = 0;
    const Slot* s = nullptr;
    do {
        s = &slots_[head++ & mask_];
        n += s->length;
    } while (s->more);
    return n;
}

void InputRing::PopInto(unsigned char* out) {
    std::uint64_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load()) return;
    const Slot* s = nullptr;
    do {
        s = &slots_[head++ & mask_];
        std::memcpy(out, s->bytes, s->length);
        out += s->length;
    } while (s->more);
    head_.store(head, std::memory_order_release);
}

void InputRing::Skip() {
    std::uint64_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load()) return;
    // The step happens even for the slot that ends the loop, so head lands on the next message's
    // first slot.
    while (slots_[head++ & mask_].more) {
    }
    head_.store(head, std::memory_order_release);
}

void Wakeup::Wait() {
    while (sem_wait(&sem_) != 0 && errno == EINTR) {
    }
}

InputDelivery::~InputDelivery() {
    if (!thread_.joinable()) return;
    stop_ = true;
    wakeup_.Post();
    thread_.join();
}

void InputDelivery::Start(Handler handler, GapHandler on_gap) {
    handler_ = std::move(handler);
    on_gap_ = std::move(on_gap);
    thread_ = std::thread([this] {
        Run();
        std::shared_ptr<void> last;
        {
            // Under the lock, AbandonTo either hands its owner over before this or finds done_ set
            // and joins.
            std::lock_guard<std::mutex> hold(end_mutex_);
            done_ = true;
            last = std::move(keeper_);
        }
        // May free this object: nothing of it is touched any more.
        last.reset();
    });
}

bool InputDelivery::Push(const unsigned char* data, std::size_t n, std::uint32_t epoch,
                         std::uint32_t stamp) {
    // Relaxed look first: the real-time writer pays for the exchange only after a loss.
    const bool gap = gap_.load(std::memory_order_relaxed) && gap_.exchange(false);
    if (!ring_.Push(data, n, epoch, stamp, gap)) {
        dropped_.fetch_add(1);
        // Also puts back a gap taken above that this failed push could not carry.
        gap_.store(true);
        return false;
    }
    pushed_.fetch_add(1);
    if (sleeping_.exchange(false)) wakeup_.Post();
    return true;
}

bool InputDelivery::Stop(std::chrono::milliseconds limit) {
    stop_ = true;
    wakeup_.Post();
    if (!thread_.joinable()) return true;
    if (!WaitBounded([this] { return done_.load(); }, limit)) return false;
    thread_.join();
    return true;
}

void InputDelivery::Abandon() {
    if (thread_.joinable()) thread_.detach();
}

bool InputDelivery::Finish(std::chrono::milliseconds limit) {
    finish_ = true;
    wakeup_.Post();
    if (!thread_.joinable()) return true;
    if (!WaitBounded([this] { return done_.load(); }, limit)) return false;
    thread_.join();
    return true;
}

void InputDelivery::AbandonTo(std::shared_ptr<void> owner) {
    {
        std::lock_guard<std::mutex> hold(end_mutex_);
        if (!done_.load() && thread_.joinable()) {
            keeper_ = std::move(owner);
            // Detached before the lock is released: the thread may then free this object, whose
            // destructor must not join its own thread.
            thread_.detach();
            return;
        }
    }
    if (thread_.joinable()) thread_.join();
}

void InputDelivery::Run() {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "midi delivery");
#endif
    std::vector<unsigned char> message;
    message.reserve(256);
    std::size_t reported = 0;
    while (!stop_.load()) {
        std::uint32_t epoch = 0, stamp = 0;
        bool after_gap = false;
        // Set before the take, or Idle could find the ring drained while the handler had yet to
        // start.
        handling_.store(true);
        if (ring_.Pop(message, epoch, stamp, &after_gap)) {
            if (after_gap && on_gap_) on_gap_();
            handler_(message, epoch, stamp);
            delivered_.fetch_add(1);
            NoteCoreProgress();
            handling_.store(false);
            continue;
        }
        handling_.store(false);
        const std::size_t dropped = dropped_.load();
        if (dropped != reported) {
            // Only the new losses are told: a total of 5, then 8, reports 3.
            Trace("MIDI driver: input messages dropped: " + std::to_string(dropped - reported));
            reported = dropped;
        }
        if (finish_.load()) break;
        // Announce the sleep, then look once more: a message pushed in between either is seen
        // here or finds the flag set and posts.
        sleeping_.store(true);
        if (!ring_.Empty() || stop_.load() || finish_.load()) {
            sleeping_.store(false);
            continue;
        }
        // A post left over from an earlier round only costs one more pass through the loop.
        wakeup_.Wait();
    }
}

}  // namespace surfmix::midi
