// The MIDI device operations the bridge uses, as one narrow interface. Backends, one folder each
// under drivers/: winmm/ (Windows), on Linux alsa/ (the ALSA sequencer) and jack/ joined by
// device_linux.cpp, and fake/, an in-memory driver for tests. The core never knows which one it
// runs on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace surfmix::midi {

using MidiResult = std::uint32_t;   // 0 = success
using MidiHandle = std::uintptr_t;  // 0 = no port

inline constexpr MidiResult kNoError = 0;
inline constexpr MidiResult kErrorGeneral = 1;      // unspecified failure
inline constexpr MidiResult kErrorBadDevice = 2;    // device index out of range
inline constexpr MidiResult kErrorAllocated = 4;    // device already in use
inline constexpr MidiResult kErrorInvalHandle = 5;  // handle not open
inline constexpr MidiResult kErrorNoDriver = 6;     // the device behind an open port is gone
inline constexpr MidiResult kErrorNoMem = 7;
inline constexpr MidiResult kErrorInvalParam = 11;
inline constexpr MidiResult kErrorUnprepared = 64;    // header not prepared
inline constexpr MidiResult kErrorStillPlaying = 65;  // buffer still queued / being sent
inline constexpr MidiResult kErrorNotReady = 67;

inline constexpr int kMidiMapper = -1;        // output index of the MIDI mapper
inline constexpr int kDeviceNameLength = 32;  // a device name holds at most 31 characters

// Notifications handed to the input callback.
inline constexpr std::uint32_t kMimOpen = 0x3C1;
inline constexpr std::uint32_t kMimClose = 0x3C2;
inline constexpr std::uint32_t kMimData = 0x3C3;
inline constexpr std::uint32_t kMimLongData = 0x3C4;
inline constexpr std::uint32_t kMimError = 0x3C5;
inline constexpr std::uint32_t kMimLongError = 0x3C6;
// Ours, not the system's: input on this port was lost just before the next notification, so
// nothing after it may be joined to what came before. No parameters.
inline constexpr std::uint32_t kMimGap = 0x3DF;

// Header flags.
inline constexpr std::uint32_t kHeaderDone = 0x1;  // the driver is finished with it
inline constexpr std::uint32_t kHeaderPrepared = 0x2;
inline constexpr std::uint32_t kHeaderInQueue = 0x4;

// A buffer header with the field layout of the system's MIDI header, so that the winmm layer
// can hand it to the driver as it is.
struct MidiHeader {
    char* lpData = nullptr;
    std::uint32_t dwBufferLength = 0;
    std::uint32_t dwBytesRecorded = 0;
    std::uintptr_t dwUser = 0;
    std::uint32_t dwFlags = 0;
    // Driver-owned. Held as 32-bit halves: the system's header is byte-packed, and this keeps
    // every later field at its offset there without packing this struct.
    std::uint32_t lpNext[2] = {};
    std::uint32_t reserved[2] = {};
    std::uint32_t dwOffset = 0;
    std::uintptr_t dwReserved[8] = {};
};

// Header flags are written by a driver thread while the core may poll them: always access them
// as one atomic word.
inline std::uint32_t HeaderFlags(MidiHeader* h) {
    return std::atomic_ref<std::uint32_t>(h->dwFlags).load();
}
inline void UpdateHeaderFlags(MidiHeader* h, std::uint32_t set, std::uint32_t clear) {
    std::atomic_ref<std::uint32_t> flags(h->dwFlags);
    std::uint32_t v = flags.load();
    while (!flags.compare_exchange_weak(v, (v | set) & ~clear)) {
    }
}

// Bytes in a short message with this status byte.
inline std::size_t ShortMessageLength(std::uint8_t status) {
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

// What a layer knows of changes to its devices since it was last asked.
enum class DeviceNews {
    kNone,     // nothing changed (a layer that is told of every change)
    kChanged,  // a device, or an open port's connection to it, may have come or gone
    kUnknown,  // the layer is not told: whoever cares looks now and then
    // The layer brought its ports back by itself (JACK's client opened again after a loss): a
    // change too, and what their peers were sent while they were away is lost, so the surface
    // is owed its motor positions once its ports are connected.
    kReturned,
};

// Input callback: (port, notification, instance, parameter 1, parameter 2). For kMimData
// parameter 1 is the packed short message; for kMimLongData it is the returned MidiHeader*.
using MidiInCallback = void (*)(MidiHandle port, std::uint32_t message, std::uintptr_t instance,
                                std::uintptr_t param1, std::uintptr_t param2);

class MidiDriver {
  public:
    virtual ~MidiDriver() = default;

    virtual unsigned InCount() = 0;
    virtual unsigned OutCount() = 0;
    // Device names as the driver reports them (winmm's at most 31 characters, the ALSA
    // sequencer's whole); "" for a failed query. OutName(kMidiMapper) is the mapper's name.
    virtual std::string InName(int index) = 0;
    virtual std::string OutName(int index) = 0;

    virtual MidiResult InOpen(MidiHandle* port, int index, MidiInCallback callback,
                              std::uintptr_t instance) = 0;
    virtual MidiResult InStart(MidiHandle port) = 0;
    virtual MidiResult InStop(MidiHandle port) = 0;
    // Hands every queued buffer back through the callback as kMimLongData, empty.
    virtual MidiResult InReset(MidiHandle port) = 0;
    virtual MidiResult InClose(MidiHandle port) = 0;
    virtual MidiResult InPrepareHeader(MidiHandle port, MidiHeader* header) = 0;
    virtual MidiResult InAddBuffer(MidiHandle port, MidiHeader* header) = 0;
    virtual MidiResult InUnprepareHeader(MidiHandle port, MidiHeader* header) = 0;

    virtual MidiResult OutOpen(MidiHandle* port, int index) = 0;
    virtual MidiResult OutClose(MidiHandle port) = 0;
    virtual MidiResult OutShortMsg(MidiHandle port, std::uint32_t message) = 0;
    virtual MidiResult OutPrepareHeader(MidiHandle port, MidiHeader* header) = 0;
    // Sends dwBufferLength bytes at lpData; header and data belong to the driver until it sets
    // kHeaderDone in dwFlags.
    virtual MidiResult OutLongMsg(MidiHandle port, MidiHeader* header) = 0;
    virtual MidiResult OutUnprepareHeader(MidiHandle port, MidiHeader* header) = 0;
    // Waits at most `timeout` for kHeaderDone on a header given to OutLongMsg; true once it is
    // set. A driver that learns of the completion overrides this so the wait ends the moment the
    // flag is set; this one looks at the flag, yielding, then in short sleeps.
    virtual bool OutWaitDone(MidiHandle port, MidiHeader* header,
                             std::chrono::microseconds timeout);

    virtual std::string ErrorText(MidiResult code) = 0;

    // What the next port opened is for ("surface in", "console out", ...). A layer that makes
    // ports of its own (JACK) names them so; the others have nothing to name.
    virtual void SetNextPortRole(const std::string& /*role*/) {}

    // Takes the layer's news of device changes since the last call; meant for a caller that
    // looks from a loop of its own, so the layer does no work when told. A layer that mends
    // itself (JACK reopening its client) does that here, at the caller's pace.
    virtual DeviceNews TakeDeviceNews() { return DeviceNews::kUnknown; }
    // False once the layer knows that the device behind this open port is gone (its handle
    // fails, its connection went with it); true when it cannot tell.
    virtual bool PortAlive(MidiHandle /*port*/) { return true; }
    // True while the layer brings this open port back by itself (its server went away or stopped
    // running it, and the layer reopens it and connects it again by its device's name): the port
    // keeps its handle, and whoever watches the devices leaves it alone meanwhile.
    virtual bool PortHeld(MidiHandle /*port*/) { return false; }
};

// The driver in use; set once at start-up (tests install the fake one).
MidiDriver& Driver();
void SetDriver(MidiDriver* driver);

}  // namespace surfmix::midi
