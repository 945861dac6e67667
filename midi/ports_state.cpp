// The port handles, buffers and headers shared by the port code and the translation code.
#include <string>

#include "core/trace.h"
#include "midi/device_watch.h"
#include "midi/ports.h"

namespace surfmix::midi {

std::atomic<MidiHandle> SurfaceIn{0};
std::atomic<MidiHandle> SurfaceOut{0};
std::atomic<MidiHandle> ConsoleMidiIn{0};
std::atomic<MidiHandle> ConsoleMidiOut{0};

int SurfaceInIndex = 0;
int SurfaceOutIndex = 0;
int ConsoleInIndex = 0;
int ConsoleOutIndex = 0;

std::array<SysExBlock*, kSysExBufferCount> SysExInBuffers{};
MidiHeader MscOutHeader{};
std::array<char, kMscOutBufferSize> MscOutBuffer{};
std::array<std::uint8_t, 5> MscPrefix{};

int CheckMidiResult(const char* tag, MidiResult code) {
    if (code == kNoError) return 0;
    // Never shown to the operator; the driver's text helps a developer reading the trace.
    Trace(std::string("MIDI ") + (tag ? tag : "") + " failed with " + std::to_string(code));
    return 1;
}

void ResetPortState() {
    SurfaceIn.store(0);
    SurfaceOut.store(0);
    ConsoleMidiIn.store(0);
    ConsoleMidiOut.store(0);
    SurfaceInIndex = SurfaceOutIndex = ConsoleInIndex = ConsoleOutIndex = 0;
    SysExInBuffers.fill(nullptr);
    MscOutHeader = MidiHeader{};
    MscOutBuffer.fill(0);
    MscPrefix.fill(0);
    ResetDeviceWatch();
}

}  // namespace surfmix::midi
