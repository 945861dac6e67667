// The MIDI device layer on Windows: winmm, passed through, with three additions:
// - a guard around both callbacks, so that a port being closed never calls into the bridge again;
// - input handed from the driver's thread to a delivery thread of the port through a lock-free
//   ring, so the driver's thread never waits behind the bridge (which may be busy sending to a
//   slow cable) and the next message is taken at once;
// - the output's completion callback, so a wait for a long message ends the moment it is done.
// The bridge is never called from inside the driver's callbacks with anything it answers with a
// winmm call: the system forbids winmm calls there (a real driver may deadlock).
#include <windows.h>
// after windows.h, which it needs
#include <mmsystem.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "drivers/callback_guard.h"
#include "drivers/device_platform.h"
#include "drivers/input_ring.h"

namespace surfmix::midi {
namespace {

static_assert(sizeof(MidiHeader) == sizeof(MIDIHDR), "MidiHeader must match MIDIHDR");
static_assert(offsetof(MidiHeader, lpData) == offsetof(MIDIHDR, lpData));
static_assert(offsetof(MidiHeader, dwBufferLength) == offsetof(MIDIHDR, dwBufferLength));
static_assert(offsetof(MidiHeader, dwBytesRecorded) == offsetof(MIDIHDR, dwBytesRecorded));
static_assert(offsetof(MidiHeader, dwUser) == offsetof(MIDIHDR, dwUser));
static_assert(offsetof(MidiHeader, dwFlags) == offsetof(MIDIHDR, dwFlags));
static_assert(offsetof(MidiHeader, dwOffset) == offsetof(MIDIHDR, dwOffset));
static_assert(kHeaderDone == MHDR_DONE && kHeaderPrepared == MHDR_PREPARED &&
              kHeaderInQueue == MHDR_INQUEUE);
static_assert(kMimData == MIM_DATA && kMimLongData == MIM_LONGDATA);

// How often a long-message wait looks at the done flag between completion callbacks.
constexpr std::int64_t kDoneLookMs = 1;

// A notification as it travels through the ring: the message and both parameters.
struct Notification {
    std::uint32_t message;
    std::uint64_t param1;
    std::uint64_t param2;
};

// One per open input port; handed to winmm as the callback instance.
struct InGuard {
    MidiHandle port = 0;
    MidiInCallback callback = nullptr;
    std::uintptr_t instance = 0;
    CallbackGuard guard;
    // Set from the reset on: a buffer the bridge hands back is not given to the driver again,
    // so the close finds the driver holding none, whenever the port's thread hands it over.
    std::atomic<bool> closing{false};
    // Set once the port's thread has handed everything over and ended, before the driver's
    // close: its close notice is then the last call, inside that close.
    std::atomic<bool> finished{false};
    InputDelivery delivery;
};

constexpr std::size_t kNotificationBytes = 20;
static_assert(kNotificationBytes <= InputRing::kSlotBytes, "one notification, one slot");

void Encode(const Notification& n, unsigned char* out) {
    std::memcpy(out, &n.message, 4);
    std::memcpy(out + 4, &n.param1, 8);
    std::memcpy(out + 12, &n.param2, 8);
}
Notification Decode(const std::vector<unsigned char>& bytes) {
    Notification n{};
    if (bytes.size() != kNotificationBytes) return n;
    std::memcpy(&n.message, bytes.data(), 4);
    std::memcpy(&n.param1, bytes.data() + 4, 8);
    std::memcpy(&n.param2, bytes.data() + 12, 8);
    return n;
}

void Deliver(InGuard& g, std::uint32_t message, std::uintptr_t param1, std::uintptr_t param2) {
    CallbackGuard::Pass pass(g.guard);
    if (pass.Open() && g.callback != nullptr) {
        g.callback(g.port, message, g.instance, param1, param2);
    }
}

void CALLBACK GuardedInProc(HMIDIIN port, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                            DWORD_PTR param2) {
    auto* g = reinterpret_cast<InGuard*>(instance);
    if (g == nullptr) return;
    // The open comes inside that call, as the system gives it, before any input (the bridge
    // makes no call for it).
    if (message == MIM_OPEN) {
        g->port = reinterpret_cast<MidiHandle>(port);
        Deliver(*g, message, param1, param2);
        return;
    }
    if (message == MIM_CLOSE && g->finished.load()) {
        Deliver(*g, message, param1, param2);
        return;
    }
    // Everything else, the buffers of a reset and the close included, reaches the bridge from
    // the port's own thread in the order the driver gave it: one thread, and no winmm call
    // inside the driver's callback.
    unsigned char bytes[kNotificationBytes];
    Encode({message, param1, param2}, bytes);
    // A full ring drops the message; the delivery thread traces the count.
    g->delivery.Push(bytes, sizeof bytes, 0, 0);
}

// One per open output port; handed to winmm as the callback instance.
struct OutGuard {
    CallbackGuard guard;
    HANDLE done = nullptr;  // set by every MOM_DONE
    ~OutGuard() {
        if (done != nullptr) CloseHandle(done);
    }
};

void CALLBACK GuardedOutProc(HMIDIOUT, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
    auto* g = reinterpret_cast<OutGuard*>(instance);
    if (g == nullptr || message != MOM_DONE) return;
    CallbackGuard::Pass pass(g->guard);
    // One of the few calls a driver callback may make.
    if (pass.Open()) SetEvent(g->done);
}

HMIDIIN In(MidiHandle h) {
    return reinterpret_cast<HMIDIIN>(h);
}
HMIDIOUT Out(MidiHandle h) {
    return reinterpret_cast<HMIDIOUT>(h);
}
MIDIHDR* Hdr(MidiHeader* h) {
    return reinterpret_cast<MIDIHDR*>(h);
}

class WinmmDriver : public MidiDriver {
  public:
    unsigned InCount() override { return midiInGetNumDevs(); }
    unsigned OutCount() override { return midiOutGetNumDevs(); }

    std::string InName(int index) override {
        MIDIINCAPSA caps{};
        midiInGetDevCapsA(static_cast<UINT_PTR>(static_cast<UINT>(index)), &caps, sizeof(caps));
        return std::string(caps.szPname, strnlen(caps.szPname, sizeof(caps.szPname)));
    }

    std::string OutName(int index) override {
        MIDIOUTCAPSA caps{};
        // MIDI_MAPPER is (UINT)-1, so the index converts as it is.
        midiOutGetDevCapsA(static_cast<UINT_PTR>(static_cast<UINT>(index)), &caps, sizeof(caps));
        return std::string(caps.szPname, strnlen(caps.szPname, sizeof(caps.szPname)));
    }

    MidiResult InOpen(MidiHandle* port, int index, MidiInCallback callback,
                      std::uintptr_t instance) override {
        if (port == nullptr) return MMSYSERR_INVALPARAM;
        auto guard = std::make_shared<InGuard>();
        guard->callback = callback;
        guard->instance = instance;
        InGuard* g = guard.get();
        g->delivery.Start(
            [g](const std::vector<unsigned char>& bytes, std::uint32_t, std::uint32_t) {
                const Notification n = Decode(bytes);
                Deliver(*g, n.message, static_cast<std::uintptr_t>(n.param1),
                        static_cast<std::uintptr_t>(n.param2));
            },
            [g] { Deliver(*g, kMimGap, 0, 0); });
        HMIDIIN h = nullptr;
        MMRESULT r =
            midiInOpen(&h, static_cast<UINT>(index), reinterpret_cast<DWORD_PTR>(&GuardedInProc),
                       reinterpret_cast<DWORD_PTR>(g), CALLBACK_FUNCTION);
        if (r != MMSYSERR_NOERROR) {
            if (!g->delivery.Stop()) g->delivery.AbandonTo(guard);
            return r;
        }
        *port = reinterpret_cast<MidiHandle>(h);
        g->port = *port;
        Record record;
        record.in = std::move(guard);
        Install(*port, std::move(record));
        return r;
    }

    MidiResult InStart(MidiHandle port) override { return midiInStart(In(port)); }
    MidiResult InStop(MidiHandle port) override { return midiInStop(In(port)); }

    MidiResult InReset(MidiHandle port) override {
        std::shared_ptr<InGuard> g = FindIn(port);
        if (g == nullptr) return midiInReset(In(port));
        // The buffers it hands back join the ring behind what came before them; whatever the
        // port's thread is waiting for, none of them goes back to the driver.
        g->closing = true;
        MMRESULT r = midiInReset(In(port));
        // The bridge is handed all of it, in order, before it goes on with its close: bounded,
        // so a thread stuck in the bridge holds nobody up (the close hands over the rest).
        WaitBounded([&g] { return g->delivery.Idle(); });
        return r;
    }

    MidiResult InClose(MidiHandle port) override {
        std::shared_ptr<InGuard> g = FindIn(port);
        bool finished = true;
        if (g != nullptr) {
            // A port never reset is closed as one: a buffer handed back meanwhile stays out.
            g->closing = true;
            // What is still on its way reaches the bridge in order from the port's thread,
            // bounded, while the port still takes the bridge's calls for it. After that nothing
            // does: the bridge frees its buffers next.
            finished = g->delivery.Finish();
            g->finished = finished;
            if (!finished) g->guard.Close();
        }
        MMRESULT r = midiInClose(In(port));
        if (r != MMSYSERR_NOERROR || g == nullptr) return r;
        g->guard.Close();
        // A thread stuck in the bridge ends by itself and frees the port's record then.
        if (!finished) g->delivery.AbandonTo(g);
        Forget(port, g.get());
        return r;
    }

    // Once the port is being closed, a buffer the bridge hands back stays with it, released as
    // the reset would have handed it back: given to the driver again it would make the close
    // fail, and the driver would hold it and the port for good.
    MidiResult InPrepareHeader(MidiHandle port, MidiHeader* header) override {
        if (header == nullptr) return MMSYSERR_INVALPARAM;
        if (Closing(port)) return MMSYSERR_NOERROR;
        return midiInPrepareHeader(In(port), Hdr(header), sizeof(MIDIHDR));
    }
    MidiResult InAddBuffer(MidiHandle port, MidiHeader* header) override {
        if (header == nullptr) return MMSYSERR_INVALPARAM;
        if (Closing(port)) return MMSYSERR_NOERROR;
        return midiInAddBuffer(In(port), Hdr(header), sizeof(MIDIHDR));
    }
    MidiResult InUnprepareHeader(MidiHandle port, MidiHeader* header) override {
        if (header == nullptr) return MMSYSERR_INVALPARAM;
        return midiInUnprepareHeader(In(port), Hdr(header), sizeof(MIDIHDR));
    }

    MidiResult OutOpen(MidiHandle* port, int index) override {
        if (port == nullptr) return MMSYSERR_INVALPARAM;
        auto guard = std::make_shared<OutGuard>();
        guard->done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (guard->done == nullptr) return MMSYSERR_NOMEM;
        HMIDIOUT h = nullptr;
        MMRESULT r =
            midiOutOpen(&h, static_cast<UINT>(index), reinterpret_cast<DWORD_PTR>(&GuardedOutProc),
                        reinterpret_cast<DWORD_PTR>(guard.get()), CALLBACK_FUNCTION);
        if (r != MMSYSERR_NOERROR) return r;
        *port = reinterpret_cast<MidiHandle>(h);
        Record record;
        record.out = std::move(guard);
        Install(*port, std::move(record));
        return r;
    }
    MidiResult OutClose(MidiHandle port) override {
        std::shared_ptr<OutGuard> g = FindOut(port);
        // A long message still playing (a slow cable, a device gone) would make the close fail
        // and the handle leak: the reset hands it back done first.
        midiOutReset(Out(port));
        MMRESULT r = midiOutClose(Out(port));
        if (r != MMSYSERR_NOERROR || g == nullptr) return r;
        if (!g->guard.CloseAndWait()) KeepToTheEnd(g);
        Forget(port, g.get());
        return r;
    }
    MidiResult OutShortMsg(MidiHandle port, std::uint32_t message) override {
        return midiOutShortMsg(Out(port), message);
    }
    MidiResult OutPrepareHeader(MidiHandle port, MidiHeader* header) override {
        if (header == nullptr) return MMSYSERR_INVALPARAM;
        return midiOutPrepareHeader(Out(port), Hdr(header), sizeof(MIDIHDR));
    }
    MidiResult OutLongMsg(MidiHandle port, MidiHeader* header) override {
        if (header == nullptr) return MMSYSERR_INVALPARAM;
        return midiOutLongMsg(Out(port), Hdr(header), sizeof(MIDIHDR));
    }
    MidiResult OutUnprepareHeader(MidiHandle port, MidiHeader* header) override {
        if (header == nullptr) return MMSYSERR_INVALPARAM;
        return midiOutUnprepareHeader(Out(port), Hdr(header), sizeof(MIDIHDR));
    }

    bool OutWaitDone(MidiHandle port, MidiHeader* header,
                     std::chrono::microseconds timeout) override {
        std::shared_ptr<OutGuard> g = FindOut(port);
        if (g == nullptr) return MidiDriver::OutWaitDone(port, header, timeout);
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + timeout;
        // The event may be left set by an earlier message: the flag decides, the event wakes.
        // The flag is also looked at every millisecond, for a driver that sets it without
        // calling back.
        while ((HeaderFlags(header) & kHeaderDone) == 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return (HeaderFlags(header) & kHeaderDone) != 0;
            WaitForSingleObject(
                g->done, static_cast<DWORD>(std::min<std::int64_t>(left.count(), kDoneLookMs)));
        }
        return true;
    }

    // winmm tells nothing of devices coming and going (the default kUnknown has them looked at),
    // but the capabilities of an open port's own handle fail once its device is gone, even when
    // a device of the same name is back by then. The kind of port is the record's: winmm may
    // give inputs and outputs handle values from one table, so a value says nothing of it.
    bool PortAlive(MidiHandle port) override {
        MMRESULT r = MMSYSERR_NOERROR;
        bool input = false;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            auto it = ports_.find(port);
            if (it == ports_.end()) return true;  // not ours to judge
            input = it->second.in != nullptr;
        }
        if (input) {
            MIDIINCAPSA caps{};
            r = midiInGetDevCapsA(static_cast<UINT_PTR>(port), &caps, sizeof(caps));
        } else {
            MIDIOUTCAPSA caps{};
            r = midiOutGetDevCapsA(static_cast<UINT_PTR>(port), &caps, sizeof(caps));
        }
        // Only this code says "gone": any other failure is no reason to close a working port.
        return r != MMSYSERR_NODRIVER;
    }

    std::string ErrorText(MidiResult code) override {
        char text[MAXERRORLENGTH] = {};
        midiOutGetErrorTextA(code, text, MAXERRORLENGTH);
        return std::string(text, strnlen(text, sizeof(text)));
    }

  private:
    // An open port: exactly one of the two.
    struct Record {
        std::shared_ptr<InGuard> in;
        std::shared_ptr<OutGuard> out;
    };

    std::shared_ptr<InGuard> FindIn(MidiHandle port) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = ports_.find(port);
        return it == ports_.end() ? nullptr : it->second.in;
    }
    std::shared_ptr<OutGuard> FindOut(MidiHandle port) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = ports_.find(port);
        return it == ports_.end() ? nullptr : it->second.out;
    }
    bool Closing(MidiHandle port) {
        std::shared_ptr<InGuard> g = FindIn(port);
        return g != nullptr && g->closing.load();
    }

    // The driver gave the value to a new port: a record still under it is of a port the driver
    // no longer knows (its close failed), and is let go.
    void Install(MidiHandle port, Record record) {
        Record old;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            Record& slot = ports_[port];
            old = std::move(slot);
            slot = std::move(record);
        }
        if (old.in != nullptr) {
            old.in->guard.Close();
            if (!old.in->delivery.Stop()) old.in->delivery.AbandonTo(old.in);
        }
        if (old.out != nullptr && !old.out->guard.CloseAndWait()) KeepToTheEnd(old.out);
    }

    // A closed port is forgotten (its value may come back for any kind of port); what a call
    // still inside holds is kept by that call's thread, not by the map.
    void Forget(MidiHandle port, const void* guard) {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = ports_.find(port);
        if (it != ports_.end() && (it->second.in.get() == guard || it->second.out.get() == guard))
            ports_.erase(it);
    }

    std::mutex mutex_;
    std::map<MidiHandle, Record> ports_;
};

}  // namespace

std::unique_ptr<MidiDriver> MakeWinmmDriver() {
    return std::make_unique<WinmmDriver>();
}

}  // namespace surfmix::midi
