/*
 * Stands in for MIDI hardware: device lists, open ports, recorded calls and sent messages are
 * plain members guarded by one mutex. Injected input is posted as work to a driver thread, which
 * finds the port, copies its callback under the lock and calls it with the lock released. Output
 * is captured by the sending thread; a long message given a busy time then passes to a second
 * thread that finishes its header later. A port must be opened and started before short or SysEx
 * input reaches it, and SysEx also needs prepared, queued buffers. Names ending in Locked expect
 * the mutex to be held already.
 */
#include "drivers/fake/device_fake.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "midi/discovery.h"

namespace surfmix::midi {

// The threads start before the members declared after them are built. That works because what each
// loop waits on is declared above its thread, and nothing is queued until the constructor is done;
// keep that order in the class.
FakeMidiDriver::FakeMidiDriver()
    : thread_([this] { Run(); }), cable_thread_([this] { RunCable(); }) {}

FakeMidiDriver::~FakeMidiDriver() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Set under the lock, so a thread that has just tested its wait condition cannot go to
        // sleep and miss the notify.
        stopping_ = true;
    }
    work_cv_.notify_all();
    cable_cv_.notify_all();
    // Both loops leave only on an empty queue, so this blocks until queued work has run and queued
    // long messages have used up their busy times: three waiting at 100 ms each take about 300 ms.
    thread_.join();
    cable_thread_.join();
}

// The busy flags cover an item that was taken off its queue but is still being worked on; the
// queues alone would look idle too early. Needs mutex_ held.
bool FakeMidiDriver::IdleLocked() const {
    return work_.empty() && !busy_ && cable_work_.empty() && !cable_busy_;
}

void FakeMidiDriver::RunCable() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        cable_cv_.wait(hold, [this] { return stopping_ || !cable_work_.empty(); });
        if (cable_work_.empty() && stopping_) return;
        // A copy of the pair, not a reference, since pop_front destroys the queue's element.
        auto [header, busy] = cable_work_.front();
        cable_work_.pop_front();
        cable_busy_ = true;
        // Sleeping without the lock lets other operations go on while the cable is busy.
        hold.unlock();
        std::this_thread::sleep_for(busy);
        // From here the header's owner may unprepare or free it, so this loop does not touch it
        // again.
        UpdateHeaderFlags(header, kHeaderDone, kHeaderInQueue);
        hold.lock();
        cable_busy_ = false;
        // The flag was set before the lock was retaken, so a waiter in OutWaitDone either saw it
        // in its test or is already asleep and gets this notify.
        done_cv_.notify_all();
        if (IdleLocked()) idle_cv_.notify_all();
    }
}

void FakeMidiDriver::Run() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        work_cv_.wait(hold, [this] { return stopping_ || !work_.empty(); });
        if (work_.empty() && stopping_) return;
        // Moved out before the pop, so the function outlives its queue slot and can run unlocked.
        auto work = std::move(work_.front());
        work_.pop_front();
        busy_ = true;
        hold.unlock();
        // Work takes mutex_ itself and runs callbacks that may call the driver again; holding the
        // lock here would deadlock.
        work();
        hold.lock();
        busy_ = false;
        if (IdleLocked()) idle_cv_.notify_all();
    }
}

// Work runs one item at a time in posting order, which keeps injected input in sequence.
void FakeMidiDriver::Post(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        work_.push_back(std::move(work));
    }
    work_cv_.notify_one();
}

// Waits for both queues, so a busy long message delays it just as undelivered input does. Called
// from a callback on the driver thread it would never return, because busy_ stays set until that
// callback ends.
void FakeMidiDriver::WaitIdle() {
    std::unique_lock<std::mutex> hold(mutex_);
    idle_cv_.wait(hold, [this] { return IdleLocked(); });
}

// Needs mutex_ held, as calls_ is shared between threads.
void FakeMidiDriver::Record(std::string call) {
    if (record_calls) calls_.push_back(std::move(call));
}

// Asks on_call without holding mutex_, so the hook may itself use the driver. A failure is
// recorded here because the operation returns before its own Record: an answer of 5 to InOpen on
// device 2 gives "InOpen 2 failed 5", and to InStart "InStart failed 5".
MidiResult FakeMidiDriver::Hook(const char* op, MidiHandle port, int index) {
    MidiResult r = on_call ? on_call(op, port, index) : kNoError;
    if (r != kNoError) {
        std::string line = op;
        if (line.find("Open") != std::string::npos) line.append(" ").append(std::to_string(index));
        line.append(" failed ").append(std::to_string(r));
        std::lock_guard<std::mutex> hold(mutex_);
        Record(std::move(line));
    }
    return r;
}

namespace {

// The new index of a port's device; kGone once its name is no longer listed.
template <typename Port>
void Follow(Port& p, const std::vector<std::string>& names, int gone) {
    // A gone port stays gone even if its name comes back. The empty name leaves the mapper's port
    // at its index.
    if (p.device == gone || p.name.empty()) return;
    // With a port on "C" at index 2, the new list {"B", "C"} moves it to 1, and {"B"} makes it
    // gone. If a name is listed twice, the first match wins.
    auto it = std::find(names.begin(), names.end(), p.name);
    p.device = it == names.end() ? gone : static_cast<int>(it - names.begin());
}

}  // namespace

void FakeMidiDriver::SetInputs(std::vector<std::string> names) {
    std::lock_guard<std::mutex> hold(mutex_);
    inputs_ = std::move(names);
    // Done under the same lock as the list swap, so no other thread sees new names with old port
    // indexes.
    for (auto& [h, p] : in_ports_)
        Follow(p, inputs_, kGone);
    // Set on each call, even when the new list equals the old one.
    changed_ = true;
}

void FakeMidiDriver::SetOutputs(std::vector<std::string> names) {
    std::lock_guard<std::mutex> hold(mutex_);
    outputs_ = std::move(names);
    for (auto& [h, p] : out_ports_)
        Follow(p, outputs_, kGone);
    changed_ = true;
}

void FakeMidiDriver::ReturnPorts() {
    std::lock_guard<std::mutex> hold(mutex_);
    returned_ = true;
}

DeviceNews FakeMidiDriver::TakeDeviceNews() {
    std::lock_guard<std::mutex> hold(mutex_);
    // The layer's own doing: told whether or not it hears of its devices.
    if (std::exchange(returned_, false)) {
        // A return outranks a list change and uses it up, so the next call does not report that
        // change again.
        changed_ = false;
        return DeviceNews::kReturned;
    }
    // changed_ is left set here; if tells_changes is turned on later, the earlier change is still
    // reported.
    if (!tells_changes) return DeviceNews::kUnknown;
    const bool changed = changed_;
    changed_ = false;
    return changed ? DeviceNews::kChanged : DeviceNews::kNone;
}

bool FakeMidiDriver::PortAlive(MidiHandle port) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Input and output handles come from one counter, so a handle is in at most one of the two
    // maps.
    if (auto in = in_ports_.find(port); in != in_ports_.end()) return in->second.device != kGone;
    if (auto out = out_ports_.find(port); out != out_ports_.end()) {
        return out->second.device != kGone;
    }
    return true;  // not a port of ours: nothing to tell
}

// Gives 0 for no open port; handles count up from 0x1000, so 0 is free to mean none.
MidiHandle FakeMidiDriver::InHandleLocked(int in_device) const {
    for (const auto& [h, p] : in_ports_) {
        if (p.device == in_device) return h;
    }
    return 0;
}

MidiHandle FakeMidiDriver::InHandle(int in_device) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return InHandleLocked(in_device);
}

// Several ports may be open on one output; the map is ordered by handle, so the one opened first
// is found.
MidiHandle FakeMidiDriver::OutHandle(int out_device) const {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& [h, p] : out_ports_) {
        if (p.device == out_device) return h;
    }
    return 0;
}

bool FakeMidiDriver::IsInOpen(int in_device) const {
    return InHandle(in_device) != 0;
}
bool FakeMidiDriver::IsOutOpen(int out_device) const {
    return OutHandle(out_device) != 0;
}

// The pointer is good only while mutex_ is held, since another thread may close the port. Handle 0
// gives null, so the result of InHandleLocked can be passed in unchecked.
FakeMidiDriver::InPort* FakeMidiDriver::FindIn(MidiHandle port) {
    auto it = in_ports_.find(port);
    return it == in_ports_.end() ? nullptr : &it->second;
}

// The port is looked up when the work runs, not when it is posted: closing or stopping it in
// between drops the message.
void FakeMidiDriver::InjectShort(int in_device, std::uint32_t packed) {
    Post([this, in_device, packed] {
        MidiInCallback cb = nullptr;
        MidiHandle h = 0;
        std::uintptr_t instance = 0;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            h = InHandleLocked(in_device);
            InPort* p = FindIn(h);
            if (p == nullptr || !p->started) return;  // a stopped port delivers nothing
            cb = p->callback;
            instance = p->instance;
        }
        // Called unlocked with copied values, so the callback may call driver operations that take
        // mutex_.
        if (cb) cb(h, kMimData, instance, packed, 0);
    });
}

void FakeMidiDriver::InjectShortBytes(int in_device, std::uint8_t status, std::uint8_t d1,
                                      std::uint8_t d2) {
    // The status goes in the lowest byte: 0x90, 0x3C, 0x7F become 0x007F3C90. OutShortMsg unpacks
    // in the same order.
    InjectShort(in_device, static_cast<std::uint32_t>(status) | (std::uint32_t{d1} << 8) |
                               (std::uint32_t{d2} << 16));
}

void FakeMidiDriver::InjectSysEx(int in_device, const std::vector<std::uint8_t>& bytes) {
    Post([this, in_device, bytes] {
        size_t offset = 0;
        // One buffer per turn: 10 bytes over 4-byte buffers arrive as 4, 4 and 2 in three
        // callbacks. The body runs at least once, so an empty message still returns one buffer
        // with 0 bytes recorded.
        do {
            MidiInCallback cb = nullptr;
            MidiHandle h = 0;
            std::uintptr_t instance = 0;
            MidiHeader* header = nullptr;
            {
                // Taken anew for each piece, so a buffer queued by the previous callback can serve
                // the next one, and a stop between pieces ends the message.
                std::lock_guard<std::mutex> hold(mutex_);
                h = InHandleLocked(in_device);
                InPort* p = FindIn(h);
                if (p == nullptr || !p->started) return;
                if (p->buffers.empty()) {
                    // Counts once per message, even if earlier pieces were already delivered.
                    ++dropped_sysex_;  // no buffer queued: the driver loses the message
                    return;
                }
                header = p->buffers.front();
                p->buffers.pop_front();
                size_t n = std::min<size_t>(header->dwBufferLength, bytes.size() - offset);
                if (n > 0) std::memcpy(header->lpData, bytes.data() + offset, n);
                header->dwBytesRecorded = static_cast<std::uint32_t>(n);
                offset += n;
                // Marked out of the queue before the callback, because InAddBuffer refuses a
                // header still flagged as queued.
                UpdateHeaderFlags(header, kHeaderDone, kHeaderInQueue);
                cb = p->callback;
                instance = p->instance;
            }
            if (cb) cb(h, kMimLongData, instance, reinterpret_cast<std::uintptr_t>(header), 0);
        } while (offset < bytes.size());
    });
}

// Uses a single buffer and cuts what does not fit: 6 bytes into a 4-byte buffer record 4. With no
// buffer queued nothing is delivered, and the dropped count does not change.
void FakeMidiDriver::InjectLongError(int in_device, const std::vector<std::uint8_t>& bytes) {
    Post([this, in_device, bytes] {
        MidiInCallback cb = nullptr;
        MidiHandle h = 0;
        std::uintptr_t instance = 0;
        MidiHeader* header = nullptr;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            h = InHandleLocked(in_device);
            InPort* p = FindIn(h);
            if (p == nullptr || p->buffers.empty()) return;
            header = p->buffers.front();
            p->buffers.pop_front();
            const size_t n = std::min<size_t>(header->dwBufferLength, bytes.size());
            if (n > 0) std::memcpy(header->lpData, bytes.data(), n);
            header->dwBytesRecorded = static_cast<std::uint32_t>(n);
            UpdateHeaderFlags(header, kHeaderDone, kHeaderInQueue);
            cb = p->callback;
            instance = p->instance;
        }
        if (cb) cb(h, kMimLongError, instance, reinterpret_cast<std::uintptr_t>(header), 0);
    });
}

// The callback has returned by the time this does, and it may overtake input still waiting in the
// work queue. The port has to be open but need not be started.
void FakeMidiDriver::DeliverNow(int in_device, std::uint32_t message, std::uintptr_t p1,
                                std::uintptr_t p2) {
    MidiInCallback cb = nullptr;
    MidiHandle h = 0;
    std::uintptr_t instance = 0;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        h = InHandleLocked(in_device);
        InPort* p = FindIn(h);
        if (p == nullptr) return;
        cb = p->callback;
        instance = p->instance;
    }
    if (cb) cb(h, message, instance, p1, p2);
}

std::vector<std::string> FakeMidiDriver::Calls() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
}

void FakeMidiDriver::ClearCalls() {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.clear();
}

// Matches the index the device had when the message was sent; later list changes do not renumber
// the records.
std::vector<FakeMidiDriver::Sent> FakeMidiDriver::SentTo(int out_device) const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<Sent> out;
    for (const auto& s : sent_) {
        if (s.device == out_device) out.push_back(s);
    }
    return out;
}

std::vector<FakeMidiDriver::Sent> FakeMidiDriver::AllSent() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return sent_;
}

void FakeMidiDriver::ClearSent() {
    std::lock_guard<std::mutex> hold(mutex_);
    sent_.clear();
}

// Counts everything since the last ClearSent, not just new messages: with 2 already sent, waiting
// for one more means a count of 3.
bool FakeMidiDriver::WaitForSent(int out_device, size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    return sent_cv_.wait_for(hold, timeout, [&] {
        size_t n = 0;
        for (const auto& s : sent_)
            n += s.device == out_device ? 1 : 0;
        return n >= count;
    });
}

// 0 means either no open port or an open port with nothing queued.
size_t FakeMidiDriver::QueuedBuffers(int in_device) const {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& [h, p] : in_ports_) {
        if (p.device == in_device) return p.buffers.size();
    }
    return 0;
}

size_t FakeMidiDriver::DroppedSysEx() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return dropped_sysex_;
}

unsigned FakeMidiDriver::InCount() {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<unsigned>(inputs_.size());
}

unsigned FakeMidiDriver::OutCount() {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<unsigned>(outputs_.size());
}

std::string FakeMidiDriver::InName(int index) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (index < 0 || index >= static_cast<int>(inputs_.size())) return "";
    // Only the reported name is cut to the limit; ports keep the full name, which is what list
    // changes are matched against.
    return inputs_[index].substr(0, DeviceNameLimit());
}

std::string FakeMidiDriver::OutName(int index) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Tested before the range check, which would turn the mapper's negative index into an empty
    // name.
    if (index == kMidiMapper) return mapper_name;
    if (index < 0 || index >= static_cast<int>(outputs_.size())) return "";
    return outputs_[index].substr(0, DeviceNameLimit());
}

MidiResult FakeMidiDriver::InOpen(MidiHandle* port, int index, MidiInCallback callback,
                                  std::uintptr_t instance) {
    if (MidiResult r = Hook("InOpen", 0, index)) return r;
    std::lock_guard<std::mutex> hold(mutex_);
    Record("InOpen " + std::to_string(index));
    if (port == nullptr) return kErrorInvalParam;
    if (index < 0 || index >= static_cast<int>(inputs_.size())) return kErrorBadDevice;
    // An input takes one port at a time, unlike an output, where OutOpen sets no such limit.
    if (InHandleLocked(index) != 0) return kErrorAllocated;
    // Handles are not reused, so one kept after its port closed is answered with kErrorInvalHandle
    // by calls that look the port up.
    MidiHandle h = next_handle_++;
    InPort p;
    p.device = index;
    p.name = inputs_[index];
    p.callback = callback;
    p.instance = instance;
    in_ports_[h] = p;
    *port = h;
    return kNoError;
}

MidiResult FakeMidiDriver::InStart(MidiHandle port) {
    if (MidiResult r = Hook("InStart", port, -1)) return r;
    std::lock_guard<std::mutex> hold(mutex_);
    Record("InStart");
    InPort* p = FindIn(port);
    if (p == nullptr) return kErrorInvalHandle;
    p->started = true;
    return kNoError;
}

MidiResult FakeMidiDriver::InStop(MidiHandle port) {
    if (MidiResult r = Hook("InStop", port, -1)) return r;
    std::lock_guard<std::mutex> hold(mutex_);
    Record("InStop");
    InPort* p = FindIn(port);
    if (p == nullptr) return kErrorInvalHandle;
    // Queued buffers stay queued for the next start; InReset is what hands them back.
    p->started = false;
    return kNoError;
}

// Stops the port, empties its queue and returns the buffers through the callback on the driver
// thread, as input would come. Don't call it from a callback on that thread, because it ends in
// WaitIdle.
MidiResult FakeMidiDriver::InReset(MidiHandle port) {
    if (MidiResult r = Hook("InReset", port, -1)) return r;
    std::deque<MidiHeader*> returned;
    MidiInCallback cb = nullptr;
    std::uintptr_t instance = 0;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        Record("InReset");
        InPort* p = FindIn(port);
        if (p == nullptr) return kErrorInvalHandle;
        p->started = false;
        // Taken in one step under the lock, so input already posted can no longer fill these
        // buffers.
        returned.swap(p->buffers);
        for (MidiHeader* h : returned) {
            h->dwBytesRecorded = 0;
            // Cleared before the callbacks run, so the owner can unprepare each header, or queue
            // it again, as soon as it comes back.
            UpdateHeaderFlags(h, kHeaderDone, kHeaderInQueue);
        }
        cb = p->callback;
        instance = p->instance;
    }
    // Every queued buffer comes back, empty, before the reset returns.
    Post([=] {
        for (MidiHeader* h : returned) {
            if (cb) cb(port, kMimLongData, instance, reinterpret_cast<std::uintptr_t>(h), 0);
        }
    });
    // Also waits for other posted input and for busy long messages, not just for the buffers
    // returned here.
    WaitIdle();
    return kNoError;
}

MidiResult FakeMidiDriver::InClose(MidiHandle port) {
    if (MidiResult r = Hook("InClose", port, -1)) return r;
    std::lock_guard<std::mutex> hold(mutex_);
    Record("InClose");
    InPort* p = FindIn(port);
    if (p == nullptr) return kErrorInvalHandle;
    // Queued headers still belong to the driver, so call InReset first. If the callback queues a
    // buffer again during the reset, the close is still refused.
    if (!p->buffers.empty()) return kErrorStillPlaying;
    in_ports_.erase(port);
    return kNoError;
}

MidiResult FakeMidiDriver::InPrepareHeader(MidiHandle port, MidiHeader* header) {
    if (MidiResult r = Hook("InPrepareHeader", port, -1)) return r;
    std::lock_guard<std::mutex> hold(mutex_);
    Record("InPrepareHeader");
    if (FindIn(port) == nullptr) return kErrorInvalHandle;
    if (header == nullptr || header->lpData == nullptr) return kErrorInvalParam;
    // Preparing only sets a flag, which InAddBuffer insists on; the memory stays the caller's.
    UpdateHeaderFlags(header, kHeaderPrepared, 0);
    return kNoError;
}

MidiResult FakeMidiDriver::InAddBuffer(MidiHandle port, MidiHeader* header) {
    if (MidiResult r = Hook("InAddBuffer", port, -1)) return r;
    std::lock_guard<std::mutex> hold(mutex_);
    Record("InAddBuffer");
    InPort* p = FindIn(port);
    if (p == nullptr) return kErrorInvalHandle;
    if (header == nullptr) return kErrorInvalParam;
    if ((HeaderFlags(header) & kHeaderPrepared) == 0) return kErrorUnprepared;
    // Queueing a header twice would hand the same memory out for two messages.
    if (HeaderFlags(header) & kHeaderInQueue) return kErrorStillPlaying;
    UpdateHeaderFlags(header, kHeaderInQueue, kHeaderDone);
    // Only the pointer is kept: the header and its data must stay alive until the buffer comes
    // back through the callback.
    p->buffers.push_back(header);
    return kNoError;
}

MidiResult FakeMidiDriver::InUnprepareHeader(MidiHandle port, MidiHeader* header) {
    if (MidiResult r = Hook("InUnprepareHeader", port, -1)) return r;
    std::lock_guard<std::mutex> hold(mutex_);
    Record("InUnprepareHeader");
    if (header == nullptr) return kErrorInvalParam;
    // A queued buffer can still be written by injected input, so it has to come back first.
    if (HeaderFlags(header) & kHeaderInQueue) return kErrorStillPlaying;
    UpdateHeaderFlags(header, 0, kHeaderPrepared);
    (void)port;
    return kNoError;
}

MidiResult FakeMidiDriver::OutOpen(MidiHandle* port, int index) {
    if (MidiResult r = Hook("OutOpen", 0, index)) return r;
    std::lock_guard<std::mutex> hold(mutex_);
    Record("OutOpen " + std::to_string(index));
    if (port == nullptr) return kErrorInvalParam;
    if (index != kMidiMapper && (index < 0 || index >= static_cast<int>(outputs_.size()))) {
        return kErrorBadDevice;
    }
    MidiHandle h = next_handle_++;
    // The mapper's port gets an empty name, which exempts it from being matched against new output
    // lists.
    out_ports_[h] = OutPort{index, index == kMidiMapper ? std::string() : outputs_[index]};
    *port = h;
    return kNoError;
}

MidiResult FakeMidiDriver::OutClose(MidiHandle port) {
    if (MidiResult r = Hook("OutClose", port, -1)) return r;
    std::lock_guard<std::mutex> hold(mutex_);
    Record("OutClose");
    // Long messages already on the cable hold only their header, so they still finish after the
    // port is closed.
    if (out_ports_.erase(port) == 0) return kErrorInvalHandle;
    return kNoError;
}

MidiResult FakeMidiDriver::OutShortMsg(MidiHandle port, std::uint32_t message) {
    if (MidiResult r = Hook("OutShortMsg", port, -1)) return r;
    // Taken before the lock, so time spent waiting for the mutex does not shift the timestamp.
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = out_ports_.find(port);
        if (it == out_ports_.end()) return kErrorInvalHandle;
        // The port is still open but its device has left the list; it can still be closed
        // normally.
        if (it->second.device == kGone) return kErrorNoDriver;
        Sent s;
        s.device = it->second.device;
        s.port = port;
        s.at = now;
        std::uint8_t status = message & 0xFF;
        // Only the bytes this status calls for are kept: with a length of 2, the third packed byte
        // is left out of the record.
        size_t n = ShortMessageLength(status);
        for (size_t i = 0; i < n; ++i)
            s.bytes.push_back((message >> (8 * i)) & 0xFF);
        sent_.push_back(std::move(s));
    }
    // Successful sends appear in sent_ and not in calls_, so WaitForSent is what observes them.
    sent_cv_.notify_all();
    return kNoError;
}

MidiResult FakeMidiDriver::OutPrepareHeader(MidiHandle port, MidiHeader* header) {
    if (MidiResult r = Hook("OutPrepareHeader", port, -1)) return r;
    std::lock_guard<std::mutex> hold(mutex_);
    Record("OutPrepareHeader");
    if (out_ports_.count(port) == 0) return kErrorInvalHandle;
    if (header == nullptr) return kErrorInvalParam;
    UpdateHeaderFlags(header, kHeaderPrepared, 0);
    return kNoError;
}

// The message is captured at once and the header finished separately, so WaitForSent can succeed
// while the header is still busy.
MidiResult FakeMidiDriver::OutLongMsg(MidiHandle port, MidiHeader* header) {
    if (MidiResult r = Hook("OutLongMsg", port, -1)) return r;
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = out_ports_.find(port);
        if (it == out_ports_.end()) return kErrorInvalHandle;
        if (header == nullptr || header->lpData == nullptr) return kErrorInvalParam;
        if ((HeaderFlags(header) & kHeaderPrepared) == 0) return kErrorUnprepared;
        if (HeaderFlags(header) & kHeaderInQueue) return kErrorStillPlaying;
        if (it->second.device == kGone) return kErrorNoDriver;
        Sent s;
        s.device = it->second.device;
        s.port = port;
        s.long_message = true;
        s.at = now;
        // Copied, so the caller may reuse its buffer once the header is done. The length is
        // dwBufferLength; dwBytesRecorded plays no part on output.
        s.bytes.assign(header->lpData, header->lpData + header->dwBufferLength);
        sent_.push_back(std::move(s));
        if (long_message_busy.count() == 0) {
            // With no busy time the header is already done when this call returns, and OutWaitDone
            // answers at once.
            UpdateHeaderFlags(header, kHeaderDone, 0);
        } else {
            // An old done flag from an earlier send is cleared here, or OutWaitDone would take the
            // message for finished too soon.
            UpdateHeaderFlags(header, kHeaderInQueue, kHeaderDone);
            // The busy time travels with the message, so changing the setting affects later sends
            // only.
            cable_work_.emplace_back(header, long_message_busy);
        }
    }
    sent_cv_.notify_all();
    cable_cv_.notify_one();
    return kNoError;
}

MidiResult FakeMidiDriver::OutUnprepareHeader(MidiHandle port, MidiHeader* header) {
    if (MidiResult r = Hook("OutUnprepareHeader", port, -1)) return r;
    std::lock_guard<std::mutex> hold(mutex_);
    Record("OutUnprepareHeader");
    if (out_ports_.count(port) == 0) return kErrorInvalHandle;
    if (header == nullptr) return kErrorInvalParam;
    // While the cable thread still has the header, the caller must wait, for instance with
    // OutWaitDone, before unpreparing or freeing it.
    if (HeaderFlags(header) & kHeaderInQueue) return kErrorStillPlaying;
    UpdateHeaderFlags(header, 0, kHeaderPrepared);
    return kNoError;
}

// False means the time ran out with the header unfinished; the driver may still hold it, so it
// must stay alive. A header that was prepared but not sent waits the full time.
bool FakeMidiDriver::OutWaitDone(MidiHandle /*port*/, MidiHeader* header,
                                 std::chrono::microseconds timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    return done_cv_.wait_for(hold, timeout,
                             [header] { return (HeaderFlags(header) & kHeaderDone) != 0; });
}

std::string FakeMidiDriver::ErrorText(MidiResult code) {
    return "fake MIDI error " + std::to_string(code);
}

}  // namespace surfmix::midi
