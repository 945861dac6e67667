// The MIDI device layer on Windows: winmm, passed through. The one addition is a small guard
// around the input callback, so that a port being closed never calls into the bridge again.
#include <windows.h>
// after windows.h, which it needs
#include <mmsystem.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "midi/callback_guard.h"
#include "midi/device_platform.h"

namespace surfmix::midi {
namespace {

// Forwards MIDI calls to winmm, turning handles and headers into winmm's types by cast alone, with
// no copy. An opened input gets a heap guard whose address winmm holds as the callback instance;
// messages arrive at GuardedInProc, which passes them on only while that guard is open. InOpen
// records the guard under the new handle and InClose shuts it once winmm has closed the port.
// Guards stay owned by the driver after a close, so a late callback still finds valid memory.
static_assert(sizeof(MidiHeader) == sizeof(MIDIHDR), "MidiHeader must match MIDIHDR");
// Matching offsets matter as much as matching size: winmm writes the flags and the recorded length
// straight into the caller's header.
static_assert(offsetof(MidiHeader, lpData) == offsetof(MIDIHDR, lpData));
static_assert(offsetof(MidiHeader, dwBufferLength) == offsetof(MIDIHDR, dwBufferLength));
static_assert(offsetof(MidiHeader, dwBytesRecorded) == offsetof(MIDIHDR, dwBytesRecorded));
static_assert(offsetof(MidiHeader, dwUser) == offsetof(MIDIHDR, dwUser));
static_assert(offsetof(MidiHeader, dwFlags) == offsetof(MIDIHDR, dwFlags));
static_assert(offsetof(MidiHeader, dwOffset) == offsetof(MIDIHDR, dwOffset));
static_assert(kHeaderDone == MHDR_DONE && kHeaderPrepared == MHDR_PREPARED &&
              kHeaderInQueue == MHDR_INQUEUE);
static_assert(kMimData == MIM_DATA && kMimLongData == MIM_LONGDATA);

// One per open input port; handed to winmm as the callback instance.
struct InGuard {
    // Set before midiInOpen and not changed afterwards, so the driver thread reads it without a
    // lock.
    MidiInCallback callback = nullptr;
    std::uintptr_t instance = 0;
    CallbackGuard guard;
};

void CALLBACK GuardedInProc(HMIDIIN port, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                            DWORD_PTR param2) {
    auto* g = reinterpret_cast<InGuard*>(instance);
    if (g == nullptr) return;
    // Lives until the function returns, so it spans the whole bridge callback and CloseAndWait can
    // take a running one into account.
    CallbackGuard::Pass pass(g->guard);
    if (pass.Open() && g->callback != nullptr) {
        // The bridge gets back the instance value it gave InOpen, not the guard address winmm
        // carries.
        g->callback(reinterpret_cast<MidiHandle>(port), message, g->instance, param1, param2);
    }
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

    // The query's result is not checked: the zeroed struct turns a failure into an empty name, so
    // an index that has gone no longer matches the name it was listed under.
    std::string InName(int index) override {
        MIDIINCAPSA caps{};
        midiInGetDevCapsA(static_cast<UINT_PTR>(static_cast<UINT>(index)), &caps, sizeof(caps));
        return std::string(caps.szPname, strnlen(caps.szPname, sizeof(caps.szPname)));
    }

    // The cast through UINT matters on 64-bit: -1 becomes 0xFFFFFFFF and widens to
    // 0x00000000FFFFFFFF, while a direct cast would sign-extend to all ones.
    std::string OutName(int index) override {
        MIDIOUTCAPSA caps{};
        // MIDI_MAPPER is (UINT)-1, so the index converts as it is.
        midiOutGetDevCapsA(static_cast<UINT_PTR>(static_cast<UINT>(index)), &caps, sizeof(caps));
        return std::string(caps.szPname, strnlen(caps.szPname, sizeof(caps.szPname)));
    }

    MidiResult InOpen(MidiHandle* port, int index, MidiInCallback callback,
                      std::uintptr_t instance) override {
        if (port == nullptr) return MMSYSERR_INVALPARAM;
        // Must exist before midiInOpen, since winmm can call back before that returns. If the open
        // fails, this local pointer frees it and *port stays untouched.
        auto guard = std::make_shared<InGuard>();
        guard->callback = callback;
        guard->instance = instance;
        HMIDIIN h = nullptr;
        MMRESULT r =
            midiInOpen(&h, static_cast<UINT>(index), reinterpret_cast<DWORD_PTR>(&GuardedInProc),
                       reinterpret_cast<DWORD_PTR>(guard.get()), CALLBACK_FUNCTION);
        if (r != MMSYSERR_NOERROR) return r;
        *port = reinterpret_cast<MidiHandle>(h);
        std::lock_guard<std::mutex> hold(mutex_);
        auto& slot = guards_[*port];
        // InClose leaves its entry in the map. If a port closes and a later open returns the same
        // handle value, the old guard moves to retired_; overwriting it would free memory a driver
        // thread may still address.
        if (slot) retired_.push_back(std::move(slot));  // a reused handle value
        slot = std::move(guard);
        return r;
    }

    MidiResult InStart(MidiHandle port) override { return midiInStart(In(port)); }
    MidiResult InStop(MidiHandle port) override { return midiInStop(In(port)); }
    MidiResult InReset(MidiHandle port) override { return midiInReset(In(port)); }

    MidiResult InClose(MidiHandle port) override {
        std::shared_ptr<InGuard> g;
        {
            // Held for the lookup only, so waiting for a running callback does not block the
            // opening or closing of another port.
            std::lock_guard<std::mutex> hold(mutex_);
            auto it = guards_.find(port);
            if (it != guards_.end()) g = it->second;
        }
        MMRESULT r = midiInClose(In(port));
        // A refused close, such as MIDIERR_STILLPLAYING while buffers are queued, leaves the guard
        // open and the port delivering.
        if (r != MMSYSERR_NOERROR || g == nullptr) return r;
        // Late notifications (the close itself, buffers still on their way back) no longer
        // reach the bridge, whose buffers are freed next. The guard itself stays with the
        // driver: a driver thread may still hold its address; one still inside the bridge
        // keeps it even past the driver.
        if (!g->guard.CloseAndWait()) KeepToTheEnd(g);
        return r;
    }

    MidiResult InPrepareHeader(MidiHandle port, MidiHeader* header) override {
        if (header == nullptr) return MMSYSERR_INVALPARAM;
        return midiInPrepareHeader(In(port), Hdr(header), sizeof(MIDIHDR));
    }
    MidiResult InAddBuffer(MidiHandle port, MidiHeader* header) override {
        if (header == nullptr) return MMSYSERR_INVALPARAM;
        return midiInAddBuffer(In(port), Hdr(header), sizeof(MIDIHDR));
    }
    // winmm refuses with MIDIERR_STILLPLAYING while the buffer is still queued; InReset hands
    // queued buffers back first.
    MidiResult InUnprepareHeader(MidiHandle port, MidiHeader* header) override {
        if (header == nullptr) return MMSYSERR_INVALPARAM;
        return midiInUnprepareHeader(In(port), Hdr(header), sizeof(MIDIHDR));
    }

    MidiResult OutOpen(MidiHandle* port, int index) override {
        if (port == nullptr) return MMSYSERR_INVALPARAM;
        HMIDIOUT h = nullptr;
        // With CALLBACK_NULL nothing announces the end of a long message; it shows only as
        // MHDR_DONE in the header's flags.
        MMRESULT r = midiOutOpen(&h, static_cast<UINT>(index), 0, 0, CALLBACK_NULL);
        if (r == MMSYSERR_NOERROR) *port = reinterpret_cast<MidiHandle>(h);
        return r;
    }
    MidiResult OutClose(MidiHandle port) override { return midiOutClose(Out(port)); }
    // The status byte is lowest, then the data bytes: 0x007F3C90 is note on, channel 1, note 60,
    // velocity 127.
    MidiResult OutShortMsg(MidiHandle port, std::uint32_t message) override {
        return midiOutShortMsg(Out(port), message);
    }
    MidiResult OutPrepareHeader(MidiHandle port, MidiHeader* header) override {
        if (header == nullptr) return MMSYSERR_INVALPARAM;
        return midiOutPrepareHeader(Out(port), Hdr(header), sizeof(MIDIHDR));
    }
    // Can return before the data is sent, so header and buffer must stay in place until MHDR_DONE
    // is set.
    MidiResult OutLongMsg(MidiHandle port, MidiHeader* header) override {
        if (header == nullptr) return MMSYSERR_INVALPARAM;
        return midiOutLongMsg(Out(port), Hdr(header), sizeof(MIDIHDR));
    }
    MidiResult OutUnprepareHeader(MidiHandle port, MidiHeader* header) override {
        if (header == nullptr) return MMSYSERR_INVALPARAM;
        return midiOutUnprepareHeader(Out(port), Hdr(header), sizeof(MIDIHDR));
    }

    // Serves input errors too, as both directions share the same code numbers.
    std::string ErrorText(MidiResult code) override {
        char text[MAXERRORLENGTH] = {};
        midiOutGetErrorTextA(code, text, MAXERRORLENGTH);
        return std::string(text, strnlen(text, sizeof(text)));
    }

  private:
    // Covers guards_ and retired_; GuardedInProc does not take it.
    std::mutex mutex_;
    std::map<MidiHandle, std::shared_ptr<InGuard>> guards_;
    std::vector<std::shared_ptr<InGuard>> retired_;
};

}  // namespace

// Each driver has its own guards, so an input must be closed through the driver that opened it.
std::unique_ptr<MidiDriver> MakeWinmmDriver() {
    return std::make_unique<WinmmDriver>();
}

}  // namespace surfmix::midi
