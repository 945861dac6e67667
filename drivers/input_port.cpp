#include "drivers/input_port.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "core/trace.h"

namespace surfmix::midi {
namespace {

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint32_t Pack(const std::uint8_t* m, std::size_t n) {
    std::uint32_t packed = 0;
    for (std::size_t i = 0; i < n && i < 3; ++i)
        packed |= std::uint32_t{m[i]} << (8 * i);
    return packed;
}

}  // namespace

void InputPort::Begin(MidiHandle handle) {
    handle_ = handle;
    delivery_.Start([this](const std::vector<unsigned char>& piece, std::uint32_t epoch,
                           std::uint32_t stamp) { Deliver(piece, epoch, stamp); },
                    [this] { DeliverGap(); });
}

bool InputPort::Receive(const std::uint8_t* data, std::size_t n) {
    if (n == 0 || guard_.Closed() || !started_.load()) return false;
    const auto stamp = static_cast<std::uint32_t>(NowMs() - started_at_.load());
    return delivery_.Push(data, n, epoch_.load(), stamp);
}

MidiResult InputPort::Start() {
    started_at_ = NowMs();
    epoch_.fetch_add(1);
    started_ = true;
    return kNoError;
}

MidiResult InputPort::Stop() {
    started_ = false;
    // A callback that began before the stop may still be handing a buffer over.
    guard_.WaitIdle();
    return kNoError;
}

MidiResult InputPort::Reset() {
    started_ = false;
    guard_.WaitIdle();
    std::deque<MidiHeader*> returned;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        returned.swap(buffers_);
    }
    for (MidiHeader* h : returned) {
        h->dwBytesRecorded = 0;
        UpdateHeaderFlags(h, kHeaderDone, kHeaderInQueue);
    }
    // Every queued buffer comes back, empty, before the reset returns.
    for (MidiHeader* h : returned) {
        if (callback_) {
            callback_(handle_, kMimLongData, instance_, reinterpret_cast<std::uintptr_t>(h), 0);
        }
    }
    return kNoError;
}

MidiResult InputPort::AddBuffer(MidiHeader* header) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (HeaderFlags(header) & kHeaderInQueue) return kErrorStillPlaying;
    UpdateHeaderFlags(header, kHeaderInQueue, kHeaderDone);
    buffers_.push_back(header);
    return kNoError;
}

bool InputPort::HasBuffers() {
    std::lock_guard<std::mutex> hold(mutex_);
    return !buffers_.empty();
}

bool InputPort::Shut() {
    started_ = false;
    guard_.Close();
    return delivery_.Stop();
}

void InputPort::Retire(std::shared_ptr<InputPort> port) {
    if (port->delivery_.Stop()) return;
    // Still inside a callback after another wait: the thread keeps its port to the end of the
    // process rather than run into freed state.
    port->delivery_.Abandon();
    KeepToTheEnd(std::move(port));
}

// On the delivery thread, for each piece of the ring in turn. Pieces still in the ring when the
// port stops, resets or closes are dropped, as input arriving at a stopped port is.
void InputPort::Deliver(const std::vector<unsigned char>& piece, std::uint32_t epoch,
                        std::uint32_t stamp) {
    CallbackGuard::Pass pass(guard_);
    if (!pass.Open() || !started_.load() || epoch != epoch_.load() || callback_ == nullptr) {
        return;
    }
    if (epoch != split_epoch_) {
        split_.Reset();  // a SysEx open before the start does not continue after it
        split_epoch_ = epoch;
    }
    const std::size_t dropped = split_.Dropped();
    split_.Feed(piece.data(), piece.size(), [&](const std::uint8_t* m, std::size_t n) {
        if (m[0] == 0xF0) {
            DeliverSysEx(m, n, stamp);
        } else {
            callback_(handle_, kMimData, instance_, Pack(m, n), stamp);
        }
    });
    if (split_.Dropped() != dropped) {
        Trace("MIDI driver: an unfinished SysEx was dropped (another status byte came first)");
    }
}

// On the delivery thread, before the first piece after lost input: a SysEx open before the gap
// is not finished by what comes after it, and the core hears of the gap.
void InputPort::DeliverGap() {
    CallbackGuard::Pass pass(guard_);
    split_.Reset();
    if (!pass.Open() || !started_.load() || callback_ == nullptr) return;
    callback_(handle_, kMimGap, instance_, 0, 0);
}

void InputPort::DeliverSysEx(const std::uint8_t* bytes, std::size_t n, std::uint32_t stamp) {
    std::size_t offset = 0;
    do {
        MidiHeader* header = nullptr;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (!started_) return;
            if (buffers_.empty()) {
                delivery_.CountDrop();  // no buffer queued: the rest of the message is lost
                return;
            }
            header = buffers_.front();
            buffers_.pop_front();
            const std::size_t k = std::min<std::size_t>(header->dwBufferLength, n - offset);
            if (k > 0) std::memcpy(header->lpData, bytes + offset, k);
            header->dwBytesRecorded = static_cast<std::uint32_t>(k);
            offset += k;
            UpdateHeaderFlags(header, kHeaderDone, kHeaderInQueue);
        }
        callback_(handle_, kMimLongData, instance_, reinterpret_cast<std::uintptr_t>(header),
                  stamp);
    } while (offset < n);
}

}  // namespace surfmix::midi
