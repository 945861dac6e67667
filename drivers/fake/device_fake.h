// An in-memory MIDI driver for tests: named input and output devices, input delivered to the
// registered callback from a driver-like thread, every output byte captured with a timestamp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/device.h"

namespace surfmix::midi {

class FakeMidiDriver : public MidiDriver {
  public:
    struct Sent {
        int device = 0;  // output device index (-1 = mapper)
        MidiHandle port = 0;
        bool long_message = false;
        std::vector<std::uint8_t> bytes;
        std::chrono::steady_clock::time_point at;
    };

    FakeMidiDriver();
    ~FakeMidiDriver() override;

    // --- devices (may change while ports are open: counts follow at once) ---
    // An open port follows its device to its new index; a port whose device is no longer listed
    // is gone for good, as a real device unplugged: it delivers nothing, output to it fails with
    // kErrorNoDriver, and a device of that name listed again is a new device.
    void SetInputs(std::vector<std::string> names);
    void SetOutputs(std::vector<std::string> names);
    // True: every list change is news (TakeDeviceNews), as a layer that is told; false: kUnknown.
    bool tells_changes = true;
    // The layer brought its open ports back by itself (as JACK's does when its client opens
    // again) between two looks: the next news says kReturned.
    void ReturnPorts();
    std::string mapper_name = "Default MIDI Output";

    // --- failures: a hook asked before every operation; a non-zero answer is returned instead.
    // `op` is the operation's name ("InOpen", "InStart", "OutOpen", "InPrepareHeader", ...),
    // `index` the device index for opens, else -1.
    std::function<MidiResult(const std::string& op, MidiHandle port, int index)> on_call;
    // Long messages stay busy (kHeaderDone unset) for this long before the driver finishes them,
    // one after another on a cable thread of their own, as a slow MIDI cable would.
    std::chrono::microseconds long_message_busy{0};

    // --- input, delivered on the driver thread in order ---
    void InjectShort(int in_device, std::uint32_t packed);
    void InjectShortBytes(int in_device, std::uint8_t status, std::uint8_t d1, std::uint8_t d2);
    // Fills the first queued buffer(s) of the port with the bytes and returns them as long data.
    void InjectSysEx(int in_device, const std::vector<std::uint8_t>& bytes);
    // Returns one queued buffer with kMimLongError, holding the bytes of the broken message (the
    // buffer leaves the driver).
    void InjectLongError(int in_device, const std::vector<std::uint8_t>& bytes = {});
    // Calls the callback directly on the calling thread (no driver thread involved).
    void DeliverNow(int in_device, std::uint32_t message, std::uintptr_t p1, std::uintptr_t p2);
    // Waits until every injected input has been delivered and every long message finished.
    void WaitIdle();

    // --- inspection ---
    // Port operations in order, e.g. "InOpen 2", "InStart", "InPrepareHeader", "OutOpen -1".
    // Short and long output is captured in Sent records instead.
    std::vector<std::string> Calls() const;
    bool record_calls = true;
    void ClearCalls();
    std::vector<Sent> SentTo(int out_device) const;
    std::vector<Sent> AllSent() const;
    void ClearSent();
    // Waits until at least `count` messages have been sent to the device; false on time-out.
    bool WaitForSent(int out_device, size_t count, std::chrono::milliseconds timeout);
    size_t QueuedBuffers(int in_device) const;
    size_t DroppedSysEx() const;
    bool IsInOpen(int in_device) const;
    bool IsOutOpen(int out_device) const;
    MidiHandle InHandle(int in_device) const;
    MidiHandle OutHandle(int out_device) const;

    // --- MidiDriver ---
    unsigned InCount() override;
    unsigned OutCount() override;
    std::string InName(int index) override;
    std::string OutName(int index) override;
    MidiResult InOpen(MidiHandle* port, int index, MidiInCallback callback,
                      std::uintptr_t instance) override;
    MidiResult InStart(MidiHandle port) override;
    MidiResult InStop(MidiHandle port) override;
    MidiResult InReset(MidiHandle port) override;
    MidiResult InClose(MidiHandle port) override;
    MidiResult InPrepareHeader(MidiHandle port, MidiHeader* header) override;
    MidiResult InAddBuffer(MidiHandle port, MidiHeader* header) override;
    MidiResult InUnprepareHeader(MidiHandle port, MidiHeader* header) override;
    MidiResult OutOpen(MidiHandle* port, int index) override;
    MidiResult OutClose(MidiHandle port) override;
    MidiResult OutShortMsg(MidiHandle port, std::uint32_t message) override;
    MidiResult OutPrepareHeader(MidiHandle port, MidiHeader* header) override;
    MidiResult OutLongMsg(MidiHandle port, MidiHeader* header) override;
    MidiResult OutUnprepareHeader(MidiHandle port, MidiHeader* header) override;
    // Woken by the completion itself.
    bool OutWaitDone(MidiHandle port, MidiHeader* header,
                     std::chrono::microseconds timeout) override;
    std::string ErrorText(MidiResult code) override;
    DeviceNews TakeDeviceNews() override;
    bool PortAlive(MidiHandle port) override;

  private:
    static constexpr int kGone = -2;  // the device index of a port whose device went away
    struct InPort {
        int device = 0;
        std::string name;
        MidiInCallback callback = nullptr;
        std::uintptr_t instance = 0;
        bool started = false;
        std::deque<MidiHeader*> buffers;
    };
    struct OutPort {
        int device = 0;
        std::string name;  // "" for the mapper, which never goes away
    };

    MidiResult Hook(const char* op, MidiHandle port, int index);
    void Record(std::string call);
    void Post(std::function<void()> work);
    void Run();
    void RunCable();
    bool IdleLocked() const;
    InPort* FindIn(MidiHandle port);
    MidiHandle InHandleLocked(int in_device) const;

    mutable std::mutex mutex_;
    std::condition_variable work_cv_;
    std::condition_variable idle_cv_;
    std::condition_variable sent_cv_;
    std::deque<std::function<void()>> work_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
    std::condition_variable cable_cv_;
    std::condition_variable done_cv_;
    std::deque<std::pair<MidiHeader*, std::chrono::microseconds>> cable_work_;
    bool cable_busy_ = false;
    std::thread cable_thread_;

    std::vector<std::string> inputs_;
    std::vector<std::string> outputs_;
    std::map<MidiHandle, InPort> in_ports_;
    std::map<MidiHandle, OutPort> out_ports_;
    MidiHandle next_handle_ = 0x1000;
    bool changed_ = false;
    bool returned_ = false;
    std::vector<std::string> calls_;
    std::vector<Sent> sent_;
    size_t dropped_sysex_ = 0;
};

}  // namespace surfmix::midi
