// A winmm.dll for tests only: the MIDI functions of the system, with devices and traffic that
// come from the simulator over loopback TCP (tools/sim/midi_link_protocol.h). Placed beside
// Surfmix.exe in a test's scratch folder and loaded by Wine as a native override, it lets the
// program's winmm layer move real MIDI. It is never installed or shipped.
//
// It keeps to the system's rules strictly, so that a mistake in the bridge shows as an error
// code or a lost message here rather than passing unnoticed:
// - devices are counted and named as the simulator lists them; an input device and an output
//   device can each be open once; a device the simulator marks as held elsewhere cannot be;
// - inputs call back with CALLBACK_FUNCTION: MIM_OPEN and MIM_CLOSE inside the open and close
//   calls, MIM_DATA and MIM_LONGDATA on a driver thread of its own once the port is started;
// - SysEx fills the queued headers in order, sets dwBytesRecorded and the done flag and clears
//   the in-queue flag; SysEx without a header queued is dropped; a broken one comes back as
//   MIM_LONGERROR; reset hands every queued header back, done and empty, inside the call;
// - headers must be prepared before they are queued or sent, may not be queued twice, and may
//   not be unprepared while queued or playing; closing a port that still holds headers fails;
// - a long output message completes a little later on a driver thread (the done flag is set
//   then, and the bytes are read then, so a sender that reuses them early sends garbage); told
//   so by SURFMIX_TEST_MIDI_DONE, as some drivers do, it completes inside midiOutLongMsg
//   ("inside", MOM_DONE from within the call) or sets the done flag without calling back
//   ("never"); an output reset hands every message still playing back done (the notes it would
//   turn off are not sent: no test looks at them);
// - no winmm function but the two sends may be called from inside a callback of the driver (the
//   system forbids it: a real driver may deadlock); such a call is reported as
//   "inside:<function>";
// - a device removed while open keeps its handle: it delivers nothing more, and output to it
//   fails with MMSYSERR_NODRIVER, as does a capability query through that handle;
// - handles of inputs and outputs come from one table, and a closed port's value is given to the
//   next port opened, of either kind (the lowest free first); a capability query through an open
//   handle of the other kind fails with MMSYSERR_INVALHANDLE.
// Every failing call is reported to the simulator, so the tests can see a misuse; a capability
// query of a removed device's handle is not one (it is how a program learns that its device is
// gone), so it is not reported.
#include <winsock2.h>
// after winsock2.h
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/sim/midi_link_protocol.h"

namespace {

namespace link = surfmix::sim::link;

// --- the winmm types and values used, as the system documents them ---
using MmResult = UINT;
constexpr MmResult kNoError = 0;
constexpr MmResult kBadDeviceId = 2;
constexpr MmResult kAllocated = 4;
constexpr MmResult kInvalHandle = 5;
constexpr MmResult kNoDriver = 6;
constexpr MmResult kNotSupported = 8;
constexpr MmResult kBadErrNum = 9;
constexpr MmResult kInvalFlag = 10;
constexpr MmResult kInvalParam = 11;
constexpr MmResult kUnprepared = 64;
constexpr MmResult kStillPlaying = 65;
constexpr MmResult kNoDevice = 68;
constexpr MmResult kTimerNoCanDo = 97;

constexpr DWORD kDone = 0x1;
constexpr DWORD kPrepared = 0x2;
constexpr DWORD kInQueue = 0x4;

constexpr DWORD kCallbackTypeMask = 0x00070000;
constexpr DWORD kCallbackNull = 0x00000000;
constexpr DWORD kCallbackFunction = 0x00030000;
constexpr DWORD kIoStatus = 0x00000020;

constexpr UINT kMimOpen = 0x3C1;
constexpr UINT kMimClose = 0x3C2;
constexpr UINT kMimData = 0x3C3;
constexpr UINT kMimLongData = 0x3C4;
constexpr UINT kMimLongError = 0x3C6;
constexpr UINT kMomOpen = 0x3C7;
constexpr UINT kMomClose = 0x3C8;
constexpr UINT kMomDone = 0x3C9;

constexpr UINT kMapper = 0xFFFFFFFFu;
// Handle values start here, above any device index.
constexpr std::uintptr_t kHandleBase = 0x8000;
constexpr WORD kTechnologyPort = 1;

#pragma pack(push, 1)
struct MidiHdr {
    char* lpData;
    DWORD dwBufferLength;
    DWORD dwBytesRecorded;
    DWORD_PTR dwUser;
    DWORD dwFlags;
    MidiHdr* lpNext;
    DWORD_PTR reserved;
    DWORD dwOffset;
    DWORD_PTR dwReserved[8];
};
struct MidiInCapsA {
    WORD wMid;
    WORD wPid;
    UINT vDriverVersion;
    CHAR szPname[32];
    DWORD dwSupport;
};
struct MidiOutCapsA {
    WORD wMid;
    WORD wPid;
    UINT vDriverVersion;
    CHAR szPname[32];
    WORD wTechnology;
    WORD wVoices;
    WORD wNotes;
    WORD wChannelMask;
    DWORD dwSupport;
};
#pragma pack(pop)
static_assert(sizeof(MidiInCapsA) == 44 && sizeof(MidiOutCapsA) == 52);
static_assert(sizeof(void*) != 8 || sizeof(MidiHdr) == 112);
// Callers built against the older, shorter header pass this much at least.
constexpr UINT kMinHeaderSize = offsetof(MidiHdr, dwOffset);

using MidiCallback = void(CALLBACK*)(void* handle, UINT message, DWORD_PTR instance,
                                     DWORD_PTR param1, DWORD_PTR param2);

// Set while this thread runs a callback of the driver.
thread_local bool t_in_callback = false;

// How long messages complete, from SURFMIX_TEST_MIDI_DONE, read at each message.
enum class DoneMode { kLater, kInside, kNever };
DoneMode CurrentDoneMode() {
    char mode[16] = {};
    const DWORD n = GetEnvironmentVariableA("SURFMIX_TEST_MIDI_DONE", mode, sizeof mode);
    if (n == 0 || n >= sizeof mode) return DoneMode::kLater;
    if (std::strcmp(mode, "inside") == 0) return DoneMode::kInside;
    if (std::strcmp(mode, "never") == 0) return DoneMode::kNever;
    return DoneMode::kLater;
}

DWORD Flags(MidiHdr* h) {
    return std::atomic_ref<DWORD>(h->dwFlags).load();
}
void SetFlags(MidiHdr* h, DWORD set, DWORD clear) {
    std::atomic_ref<DWORD> f(h->dwFlags);
    DWORD v = f.load();
    while (!f.compare_exchange_weak(v, (v | set) & ~clear)) {
    }
}

std::uint64_t StampNs() {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<std::uint64_t>(c.QuadPart / frequency * 1000000000LL +
                                      c.QuadPart % frequency * 1000000000LL / frequency);
}

struct Port {
    void* handle = nullptr;  // its value in the table of handles
    bool input = false;
    std::uint32_t device = 0;
    bool open = true;
    bool gone = false;      // the device was removed while open
    bool reusable = false;  // closed, and its close has called back: the value may be given again
    MidiCallback callback = nullptr;
    DWORD_PTR instance = 0;
    // Held while a callback of this port runs: once close has returned, none runs or starts.
    std::mutex calling;
    // input
    bool started = false;
    DWORD started_ms = 0;
    std::deque<MidiHdr*> buffers;
    // output
    std::deque<MidiHdr*> playing;
    std::uint8_t running_status = 0;
};

struct Input {
    std::uint32_t device = 0;
    std::uint32_t sequence = 0;
    std::vector<std::uint8_t> bytes;
};

struct Completion {
    Port* port = nullptr;
    MidiHdr* header = nullptr;
    std::uint64_t stamp = 0;
    std::chrono::steady_clock::time_point due;
    bool call_back = true;
};

// A port's callback, marked as running on this thread.
void CallBack(Port* port, UINT message, DWORD_PTR param1, DWORD_PTR param2) {
    if (port->callback == nullptr) return;
    const bool outer = t_in_callback;
    t_in_callback = true;
    port->callback(port->handle, message, port->instance, param1, param2);
    t_in_callback = outer;
}

class Driver {
  public:
    Driver() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        char port[16] = {};
        DWORD n = GetEnvironmentVariableA(link::kPortVariable, port, sizeof port);
        port_ = n > 0 && n < sizeof port ? static_cast<std::uint16_t>(std::atoi(port))
                                         : link::kDefaultPort;
        std::thread([this] { LinkLoop(); }).detach();
        std::thread([this] { DeliveryLoop(); }).detach();
        std::thread([this] { CompletionLoop(); }).detach();
        // The first device query sees the simulator's devices (or none, when none runs).
        std::unique_lock<std::mutex> hold(mutex_);
        first_cv_.wait_for(hold, std::chrono::seconds(3), [this] { return first_answer_; });
    }

    // --- device list ---
    UINT Count(bool input) {
        std::lock_guard<std::mutex> hold(mutex_);
        return static_cast<UINT>((input ? ins_ : outs_).size());
    }
    // Copies the name of device `index` (or of an open port's device, passed as a handle).
    MmResult Name(bool input, UINT_PTR index, std::string* name) {
        std::lock_guard<std::mutex> hold(mutex_);
        const auto& list = input ? ins_ : outs_;
        if (!input && static_cast<UINT>(index) == kMapper && index <= 0xFFFFFFFFu) {
            *name = "Microsoft MIDI Mapper";
            return kNoError;
        }
        if (index < list.size()) {
            *name = list[index].name;
            return kNoError;
        }
        Port* p = Slot(reinterpret_cast<void*>(index));
        if (p != nullptr && p->open && p->input != input) return kInvalHandle;
        if (p != nullptr && p->open) {
            for (const auto& d : list) {
                if (d.id == p->device) {
                    *name = d.name;
                    return kNoError;
                }
            }
            return kNoDriver;
        }
        return kBadDeviceId;
    }

    // --- ports ---
    MmResult Open(bool input, void** handle, UINT index, DWORD_PTR callback, DWORD_PTR instance,
                  DWORD flags) {
        if (handle == nullptr) return kInvalParam;
        DWORD type = flags & kCallbackTypeMask;
        if ((flags & ~(kCallbackTypeMask | kIoStatus)) != 0) return kInvalFlag;
        if (type != kCallbackNull && type != kCallbackFunction) return kNotSupported;
        if (type == kCallbackFunction && callback == 0) return kInvalParam;
        Port* port = nullptr;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            const auto& list = input ? ins_ : outs_;
            if (!input && index == kMapper) {
                if (list.empty()) return kNoDevice;
                index = 0;  // the mapper plays on the first device
            }
            if (index >= list.size()) return kBadDeviceId;
            const link::Device& d = list[index];
            if ((d.flags & link::kRefusesOpen) != 0) return kAllocated;
            for (Port* p : table_) {
                if (p->open && p->input == input && p->device == d.id) return kAllocated;
            }
            port = Take();
            port->input = input;
            port->device = d.id;
            port->callback =
                type == kCallbackFunction ? reinterpret_cast<MidiCallback>(callback) : nullptr;
            port->instance = instance;
        }
        *handle = port->handle;
        Send(link::Writer(link::kOpened)
                 .U8(input ? link::kDirectionIn : link::kDirectionOut)
                 .U32(port->device));
        CallBack(port, input ? kMimOpen : kMomOpen, 0, 0);
        return kNoError;
    }

    MmResult Close(bool input, void* handle) {
        Port* port = nullptr;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            port = Live(input, handle);
            if (port == nullptr) return kInvalHandle;
            if (!port->buffers.empty() || !port->playing.empty()) return kStillPlaying;
            port->open = false;
            port->started = false;
        }
        std::lock_guard<std::mutex> calling(port->calling);
        Send(link::Writer(link::kClosed)
                 .U8(input ? link::kDirectionIn : link::kDirectionOut)
                 .U32(port->device));
        CallBack(port, input ? kMimClose : kMomClose, 0, 0);
        std::lock_guard<std::mutex> hold(mutex_);
        port->reusable = true;
        return kNoError;
    }

    MmResult Start(void* handle, bool start) {
        std::lock_guard<std::mutex> hold(mutex_);
        Port* port = Live(true, handle);
        if (port == nullptr) return kInvalHandle;
        if (start && !port->started) port->started_ms = GetTickCount();
        port->started = start;
        return kNoError;
    }

    MmResult Reset(void* handle) {
        Port* port = nullptr;
        std::deque<MidiHdr*> back;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            port = Live(true, handle);
            if (port == nullptr) return kInvalHandle;
            port->started = false;
            back.swap(port->buffers);
            for (MidiHdr* h : back) {
                h->dwBytesRecorded = 0;
                SetFlags(h, kDone, kInQueue);
            }
        }
        std::lock_guard<std::mutex> calling(port->calling);
        for (MidiHdr* h : back)
            CallBack(port, kMimLongData, reinterpret_cast<DWORD_PTR>(h), 0);
        return kNoError;
    }

    MmResult Prepare(bool input, void* handle, MidiHdr* h, UINT size, bool prepare) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (Live(input, handle) == nullptr) return kInvalHandle;
        if (h == nullptr || size < kMinHeaderSize) return kInvalParam;
        DWORD flags = Flags(h);
        if (prepare) {
            if (h->lpData == nullptr) return kInvalParam;
            if ((flags & kPrepared) != 0) return kNoError;
            SetFlags(h, kPrepared, 0);
            return kNoError;
        }
        if ((flags & kInQueue) != 0) return kStillPlaying;
        SetFlags(h, 0, kPrepared);
        return kNoError;
    }

    MmResult AddBuffer(void* handle, MidiHdr* h, UINT size) {
        std::lock_guard<std::mutex> hold(mutex_);
        Port* port = Live(true, handle);
        if (port == nullptr) return kInvalHandle;
        if (h == nullptr || size < kMinHeaderSize) return kInvalParam;
        DWORD flags = Flags(h);
        if ((flags & kPrepared) == 0) return kUnprepared;
        if ((flags & kInQueue) != 0) return kStillPlaying;
        if (h->lpData == nullptr || h->dwBufferLength == 0) return kInvalParam;
        h->dwBytesRecorded = 0;
        SetFlags(h, kInQueue, kDone);
        port->buffers.push_back(h);
        return kNoError;
    }

    MmResult ShortMsg(void* handle, DWORD message) {
        std::uint8_t bytes[4] = {static_cast<std::uint8_t>(message),
                                 static_cast<std::uint8_t>(message >> 8),
                                 static_cast<std::uint8_t>(message >> 16), 0};
        std::uint64_t stamp = StampNs();
        std::uint32_t device = 0;
        std::uint8_t status = bytes[0];
        {
            std::lock_guard<std::mutex> hold(mutex_);
            Port* port = Live(false, handle);
            if (port == nullptr) return kInvalHandle;
            if (port->gone) return kNoDriver;
            device = port->device;
            if ((status & 0x80) == 0) {
                // Running status: the data bytes move up behind the last status byte.
                status = port->running_status;
                if (status == 0) return kInvalParam;
                bytes[2] = bytes[1], bytes[1] = bytes[0], bytes[0] = status;
            } else if (status < 0xF0) {
                port->running_status = status;
            }
        }
        Send(link::Writer(link::kOutput).U32(device).U64(stamp).Bytes(bytes, ShortLength(status)));
        return kNoError;
    }

    MmResult LongMsg(void* handle, MidiHdr* h, UINT size) {
        std::uint64_t stamp = StampNs();
        const DoneMode mode = CurrentDoneMode();
        Port* inside = nullptr;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            Port* port = Live(false, handle);
            if (port == nullptr) return kInvalHandle;
            if (h == nullptr || size < kMinHeaderSize) return kInvalParam;
            DWORD flags = Flags(h);
            if ((flags & kPrepared) == 0) return kUnprepared;
            if ((flags & kInQueue) != 0) return kStillPlaying;
            if (h->lpData == nullptr || h->dwBufferLength == 0) return kInvalParam;
            if (port->gone) return kNoDriver;
            SetFlags(h, kInQueue, kDone);
            port->playing.push_back(h);
            if (mode == DoneMode::kInside && completions_.empty()) {
                inside = port;
            } else {
                // One message after another, each for the cable's time; done on the
                // completion thread in any case, so a sender must wait for the flag.
                const auto now = std::chrono::steady_clock::now();
                const auto start = completions_.empty() ? now : std::max(now, last_due_);
                last_due_ = start + std::chrono::microseconds(cable_us_.load());
                completions_.push_back(
                    Completion{port, h, stamp, last_due_, mode != DoneMode::kNever});
            }
        }
        if (inside != nullptr) {
            Complete(Completion{inside, h, stamp, {}, true});
        } else {
            completion_cv_.notify_one();
        }
        return kNoError;
    }

    // Every message still playing comes back done, inside the call.
    MmResult OutReset(void* handle) {
        Port* port = nullptr;
        std::deque<MidiHdr*> back;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            port = Live(false, handle);
            if (port == nullptr) return kInvalHandle;
            back.swap(port->playing);
            for (auto it = completions_.begin(); it != completions_.end();) {
                it = it->port == port ? completions_.erase(it) : it + 1;
            }
        }
        std::lock_guard<std::mutex> calling(port->calling);
        for (MidiHdr* h : back) {
            SetFlags(h, kDone, kInQueue);
            CallBack(port, kMomDone, reinterpret_cast<DWORD_PTR>(h), 0);
        }
        return kNoError;
    }

    // A call from inside one of the driver's callbacks is a misuse, whatever it returns.
    void CheckOutsideCallback(const char* call) {
        if (!t_in_callback) return;
        Send(link::Writer(link::kCallFailed).U32(0).Name(std::string("inside:") + call));
    }

    void Report(const char* call, MmResult code) {
        if (code == kNoError) return;
        Send(link::Writer(link::kCallFailed).U32(code).Name(call));
    }

  private:
    static std::size_t ShortLength(std::uint8_t status) {
        switch (status & 0xF0) {
            case 0xC0:
            case 0xD0:
                return 2;
            case 0xF0:
                return status == 0xF2 ? 3 : (status == 0xF1 || status == 0xF3) ? 2 : 1;
            default:
                return 3;
        }
    }

    // The port in the table under that handle value, open or not; nullptr for a value the
    // table never gave. Call with mutex_ held.
    Port* Slot(void* handle) {
        const auto value = reinterpret_cast<std::uintptr_t>(handle);
        if (value < kHandleBase || value - kHandleBase >= table_.size()) return nullptr;
        return table_[value - kHandleBase];
    }
    // An open port of that direction, or nullptr. Call with mutex_ held.
    Port* Live(bool input, void* handle) {
        Port* p = Slot(handle);
        if (p == nullptr || !p->open || p->input != input) return nullptr;
        return p;
    }
    // The lowest free place in the table, made ready for a new port. The record itself is never
    // freed (a driver thread may still hold it), only used again. Call with mutex_ held.
    Port* Take() {
        for (Port* p : table_) {
            if (!p->reusable) continue;
            p->reusable = false;
            p->open = true;
            p->gone = false;
            p->started = false;
            p->started_ms = 0;
            p->buffers.clear();
            p->playing.clear();
            p->running_status = 0;
            return p;
        }
        Port* p = new Port;
        p->handle = reinterpret_cast<void*>(kHandleBase + table_.size());
        table_.push_back(p);
        return p;
    }

    void Send(const link::Writer& w) { Send(const_cast<link::Writer&>(w).Frame()); }
    void Send(const std::vector<std::uint8_t>& frame) {
        std::lock_guard<std::mutex> hold(send_mutex_);
        if (socket_ == INVALID_SOCKET) return;
        const char* p = reinterpret_cast<const char*>(frame.data());
        int left = static_cast<int>(frame.size());
        while (left > 0) {
            int n = ::send(socket_, p, left, 0);
            if (n <= 0) return;  // the reader sees the broken link and starts again
            p += n;
            left -= n;
        }
    }

    void SetDevices(std::vector<link::Device> ins, std::vector<link::Device> outs) {
        std::lock_guard<std::mutex> hold(mutex_);
        ins_ = std::move(ins);
        outs_ = std::move(outs);
        for (Port* p : table_) {
            if (!p->open) continue;
            bool present = false;
            for (const auto& d : p->input ? ins_ : outs_)
                present = present || d.id == p->device;
            if (!present) p->gone = true;
        }
        first_answer_ = true;
        first_cv_.notify_all();
    }

    // Connects, reads frames until the link breaks, and starts again.
    void LinkLoop() {
        for (;;) {
            SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port_);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (s == INVALID_SOCKET ||
                ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                if (s != INVALID_SOCKET) ::closesocket(s);
                {
                    std::lock_guard<std::mutex> hold(mutex_);
                    first_answer_ = true;
                    first_cv_.notify_all();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                continue;
            }
            BOOL on = TRUE;
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                         sizeof on);
            {
                std::lock_guard<std::mutex> hold(send_mutex_);
                socket_ = s;
            }
            Send(link::Writer(link::kHello).U32(GetCurrentProcessId()));
            ReadFrames(s);
            {
                std::lock_guard<std::mutex> hold(send_mutex_);
                socket_ = INVALID_SOCKET;
            }
            ::closesocket(s);
            SetDevices({}, {});  // without the simulator there are no devices
        }
    }

    void ReadFrames(SOCKET s) {
        std::vector<std::uint8_t> buffer;
        char chunk[16384];
        for (;;) {
            int n = ::recv(s, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            buffer.insert(buffer.end(), chunk, chunk + n);
            std::size_t consumed = 0;
            link::FrameType type{};
            const std::uint8_t* payload = nullptr;
            std::size_t length = 0;
            bool bad = false;
            while (link::NextFrame(buffer, &consumed, &type, &payload, &length, &bad))
                OnFrame(type, link::Reader(payload, length));
            if (bad) return;
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
        }
    }

    void OnFrame(link::FrameType type, link::Reader r) {
        if (type == link::kDevices) {
            std::vector<link::Device> lists[2];
            for (auto& list : lists) {
                std::uint16_t n = r.U16();
                for (std::uint16_t i = 0; i < n && r.ok(); ++i) {
                    link::Device d;
                    d.id = r.U32();
                    d.flags = r.U8();
                    d.name = r.Name();
                    list.push_back(d);
                }
            }
            if (r.ok()) SetDevices(std::move(lists[0]), std::move(lists[1]));
        } else if (type == link::kCableTime) {
            const std::uint32_t us = r.U32();
            if (r.ok()) cable_us_ = us;
        } else if (type == link::kInput) {
            Input in;
            in.device = r.U32();
            in.sequence = r.U32();
            in.bytes = r.Rest();
            if (!r.ok() || in.bytes.empty()) return;
            {
                std::lock_guard<std::mutex> hold(inbox_mutex_);
                inbox_.push_back(std::move(in));
            }
            inbox_cv_.notify_one();
        }
    }

    // The driver thread that calls the inputs' callbacks, one message at a time, in order.
    void DeliveryLoop() {
        for (;;) {
            Input in;
            {
                std::unique_lock<std::mutex> hold(inbox_mutex_);
                inbox_cv_.wait(hold, [this] { return !inbox_.empty(); });
                in = std::move(inbox_.front());
                inbox_.pop_front();
            }
            if (in.bytes[0] == 0xF0) {
                DeliverSysEx(in);
            } else {
                DeliverShort(in);
            }
        }
    }

    // The started input port of a device; nullptr when none takes input. Call with mutex_ held.
    Port* Receiver(std::uint32_t device) {
        for (Port* p : table_) {
            if (p->open && p->input && p->device == device && p->started && !p->gone) return p;
        }
        return nullptr;
    }

    // Runs take(port) under mutex_ and, when it gives a header or message, the port's callback
    // with its `calling` lock held, so a close waits for it; false when no port took the input.
    template <typename Take>
    bool Deliver(std::uint32_t device, Take take, std::uint64_t* stamp) {
        Port* port = nullptr;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            port = Receiver(device);
        }
        if (port == nullptr) return false;
        std::lock_guard<std::mutex> calling(port->calling);
        UINT message = 0;
        DWORD_PTR param1 = 0;
        DWORD ms = 0;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (Receiver(device) != port || !take(port, &message, &param1)) return false;
            ms = GetTickCount() - port->started_ms;
        }
        *stamp = StampNs();
        CallBack(port, message, param1, ms);
        return true;
    }

    void DeliverShort(const Input& in) {
        DWORD packed = 0;
        for (std::size_t i = 0; i < in.bytes.size() && i < 3; ++i)
            packed |= static_cast<DWORD>(in.bytes[i]) << (8 * i);
        std::uint64_t stamp = 0;
        bool delivered = Deliver(
            in.device,
            [&](Port*, UINT* message, DWORD_PTR* param1) {
                *message = kMimData;
                *param1 = packed;
                return true;
            },
            &stamp);
        if (delivered && in.sequence != 0) {
            Send(link::Writer(link::kDelivered).U32(in.sequence).U64(stamp));
        }
    }

    // Fills the queued headers in order; a message longer than one buffer takes several.
    void DeliverSysEx(const Input& in) {
        const bool broken = in.bytes.back() != 0xF7;
        std::size_t at = 0;
        bool dropped = false;
        std::uint64_t stamp = 0;
        while (at < in.bytes.size() && !dropped) {
            bool delivered = Deliver(
                in.device,
                [&](Port* port, UINT* message, DWORD_PTR* param1) {
                    if (port->buffers.empty()) {
                        dropped = true;
                        return false;
                    }
                    MidiHdr* h = port->buffers.front();
                    port->buffers.pop_front();
                    std::size_t n = std::min<std::size_t>(h->dwBufferLength, in.bytes.size() - at);
                    std::memcpy(h->lpData, in.bytes.data() + at, n);
                    at += n;
                    h->dwBytesRecorded = static_cast<DWORD>(n);
                    SetFlags(h, kDone, kInQueue);
                    *message = at == in.bytes.size() && broken ? kMimLongError : kMimLongData;
                    *param1 = reinterpret_cast<DWORD_PTR>(h);
                    return true;
                },
                &stamp);
            if (!delivered) break;
        }
        if (dropped) {
            Send(link::Writer(link::kDropped)
                     .U32(in.device)
                     .U32(static_cast<std::uint32_t>(in.bytes.size() - at)));
        } else if (at == in.bytes.size() && in.sequence != 0) {
            Send(link::Writer(link::kDelivered).U32(in.sequence).U64(stamp));
        }
    }

    // The driver thread that finishes long output messages once they have "played".
    void CompletionLoop() {
        for (;;) {
            Completion c;
            {
                std::unique_lock<std::mutex> hold(mutex_);
                completion_cv_.wait(hold, [this] { return !completions_.empty(); });
                auto due = completions_.front().due;
                if (std::chrono::steady_clock::now() < due) {
                    completion_cv_.wait_until(hold, due);
                    continue;
                }
                c = completions_.front();
                completions_.pop_front();
            }
            Complete(c);
        }
    }

    // Plays a long message: its bytes to the simulator, then the done flag and, unless told
    // otherwise, MOM_DONE. Nothing when a reset has handed it back already.
    void Complete(const Completion& c) {
        // Held to the done callback, so a close that saw the header leave waits for it.
        std::lock_guard<std::mutex> calling(c.port->calling);
        std::uint32_t device = 0;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            auto& playing = c.port->playing;
            auto it = std::find(playing.begin(), playing.end(), c.header);
            if (it == playing.end()) return;
            playing.erase(it);
            device = c.port->device;
        }
        // Read when played, so bytes changed before the done flag show as sent that way.
        std::vector<std::uint8_t> bytes(c.header->lpData,
                                        c.header->lpData + c.header->dwBufferLength);
        Send(
            link::Writer(link::kOutput).U32(device).U64(c.stamp).Bytes(bytes.data(), bytes.size()));
        SetFlags(c.header, kDone, kInQueue);
        if (c.call_back) CallBack(c.port, kMomDone, reinterpret_cast<DWORD_PTR>(c.header), 0);
    }

    std::uint16_t port_ = link::kDefaultPort;
    std::mutex mutex_;  // devices, ports, headers; never held while calling back
    std::condition_variable first_cv_;
    bool first_answer_ = false;
    std::vector<link::Device> ins_;
    std::vector<link::Device> outs_;
    std::vector<Port*> table_;  // index = handle value - kHandleBase
    std::deque<Completion> completions_;
    std::chrono::steady_clock::time_point last_due_{};
    std::atomic<std::uint32_t> cable_us_{0};
    std::condition_variable completion_cv_;

    std::mutex send_mutex_;
    SOCKET socket_ = INVALID_SOCKET;

    std::mutex inbox_mutex_;
    std::condition_variable inbox_cv_;
    std::deque<Input> inbox_;
};

Driver& D() {
    static Driver* driver = new Driver;  // lives to the end of the process with its threads
    return *driver;
}

// First in every export: only a call from inside a callback needs the driver here.
void Entered(const char* call) {
    if (t_in_callback) D().CheckOutsideCallback(call);
}

MmResult Reported(const char* call, MmResult code) {
    D().Report(call, code);
    return code;
}

MmResult CopyName(const std::string& name, CHAR* field) {
    std::memset(field, 0, 32);
    std::memcpy(field, name.data(), name.size() < 31 ? name.size() : 31);
    return kNoError;
}

const char* ErrorText(MmResult code) {
    switch (code) {
        case kNoError:
            return "The command completed.";
        case kBadDeviceId:
            return "The device number is out of range.";
        case kAllocated:
            return "The device is already in use.";
        case kInvalHandle:
            return "The handle is not an open device.";
        case kNoDriver:
            return "The device is no longer present.";
        case kNotSupported:
            return "The function is not supported.";
        case kInvalFlag:
            return "An invalid flag was passed.";
        case kInvalParam:
            return "An invalid parameter was passed.";
        case kUnprepared:
            return "The header is not prepared.";
        case kStillPlaying:
            return "The buffer is still in use.";
        case kNoDevice:
            return "There is no device to map to.";
        default:
            return nullptr;
    }
}

}  // namespace

// The exports, named and shaped as the system's (see winmm.def).
extern "C" {

UINT WINAPI midiInGetNumDevs() {
    Entered("midiInGetNumDevs");
    return D().Count(true);
}
UINT WINAPI midiOutGetNumDevs() {
    Entered("midiOutGetNumDevs");
    return D().Count(false);
}

MmResult WINAPI midiInGetDevCapsA(UINT_PTR id, MidiInCapsA* caps, UINT size) {
    Entered("midiInGetDevCapsA");
    if (caps == nullptr || size == 0) return Reported("midiInGetDevCapsA", kInvalParam);
    std::string name;
    MmResult r = D().Name(true, id, &name);
    if (r == kNoDriver) return r;
    if (r != kNoError) return Reported("midiInGetDevCapsA", r);
    MidiInCapsA c{};
    c.wMid = 0xFF;
    c.wPid = 0xFF;
    c.vDriverVersion = 0x0100;
    CopyName(name, c.szPname);
    std::memcpy(caps, &c, size < sizeof c ? size : sizeof c);
    return kNoError;
}

MmResult WINAPI midiOutGetDevCapsA(UINT_PTR id, MidiOutCapsA* caps, UINT size) {
    Entered("midiOutGetDevCapsA");
    if (caps == nullptr || size == 0) return Reported("midiOutGetDevCapsA", kInvalParam);
    std::string name;
    MmResult r = D().Name(false, id, &name);
    if (r == kNoDriver) return r;
    if (r != kNoError) return Reported("midiOutGetDevCapsA", r);
    MidiOutCapsA c{};
    c.wMid = 0xFF;
    c.wPid = 0xFF;
    c.vDriverVersion = 0x0100;
    CopyName(name, c.szPname);
    c.wTechnology = kTechnologyPort;
    c.wChannelMask = 0xFFFF;
    std::memcpy(caps, &c, size < sizeof c ? size : sizeof c);
    return kNoError;
}

MmResult WINAPI midiOutGetErrorTextA(MmResult code, LPSTR text, UINT size) {
    Entered("midiOutGetErrorTextA");
    if (text == nullptr || size == 0) return kInvalParam;
    const char* t = ErrorText(code);
    if (t == nullptr) return kBadErrNum;
    std::strncpy(text, t, size - 1);
    text[size - 1] = 0;
    return kNoError;
}

MmResult WINAPI midiInOpen(void** handle, UINT id, DWORD_PTR callback, DWORD_PTR instance,
                           DWORD flags) {
    Entered("midiInOpen");
    return Reported("midiInOpen", D().Open(true, handle, id, callback, instance, flags));
}
MmResult WINAPI midiInClose(void* h) {
    Entered("midiInClose");
    return Reported("midiInClose", D().Close(true, h));
}
MmResult WINAPI midiInStart(void* h) {
    Entered("midiInStart");
    return Reported("midiInStart", D().Start(h, true));
}
MmResult WINAPI midiInStop(void* h) {
    Entered("midiInStop");
    return Reported("midiInStop", D().Start(h, false));
}
MmResult WINAPI midiInReset(void* h) {
    Entered("midiInReset");
    return Reported("midiInReset", D().Reset(h));
}
MmResult WINAPI midiInPrepareHeader(void* h, MidiHdr* header, UINT size) {
    Entered("midiInPrepareHeader");
    return Reported("midiInPrepareHeader", D().Prepare(true, h, header, size, true));
}
MmResult WINAPI midiInUnprepareHeader(void* h, MidiHdr* header, UINT size) {
    Entered("midiInUnprepareHeader");
    return Reported("midiInUnprepareHeader", D().Prepare(true, h, header, size, false));
}
MmResult WINAPI midiInAddBuffer(void* h, MidiHdr* header, UINT size) {
    Entered("midiInAddBuffer");
    return Reported("midiInAddBuffer", D().AddBuffer(h, header, size));
}

MmResult WINAPI midiOutOpen(void** handle, UINT id, DWORD_PTR callback, DWORD_PTR instance,
                            DWORD flags) {
    Entered("midiOutOpen");
    return Reported("midiOutOpen", D().Open(false, handle, id, callback, instance, flags));
}
MmResult WINAPI midiOutClose(void* h) {
    Entered("midiOutClose");
    return Reported("midiOutClose", D().Close(false, h));
}
// The two sends are the multimedia calls the system allows inside a callback (MIDI thru).
MmResult WINAPI midiOutShortMsg(void* h, DWORD message) {
    return Reported("midiOutShortMsg", D().ShortMsg(h, message));
}
MmResult WINAPI midiOutPrepareHeader(void* h, MidiHdr* header, UINT size) {
    Entered("midiOutPrepareHeader");
    return Reported("midiOutPrepareHeader", D().Prepare(false, h, header, size, true));
}
MmResult WINAPI midiOutUnprepareHeader(void* h, MidiHdr* header, UINT size) {
    Entered("midiOutUnprepareHeader");
    return Reported("midiOutUnprepareHeader", D().Prepare(false, h, header, size, false));
}
MmResult WINAPI midiOutLongMsg(void* h, MidiHdr* header, UINT size) {
    return Reported("midiOutLongMsg", D().LongMsg(h, header, size));
}
MmResult WINAPI midiOutReset(void* h) {
    Entered("midiOutReset");
    return Reported("midiOutReset", D().OutReset(h));
}

// The timer resolution: nothing to change here; the calls only have to succeed.
MmResult WINAPI timeBeginPeriod(UINT period) {
    Entered("timeBeginPeriod");
    return period == 0 ? kTimerNoCanDo : kNoError;
}
MmResult WINAPI timeEndPeriod(UINT period) {
    Entered("timeEndPeriod");
    return period == 0 ? kTimerNoCanDo : kNoError;
}

}  // extern "C"
