// The four MIDI ports held for the whole run, the console input's SysEx buffers, the MSC output
// header, and the result check every MIDI call site uses.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "midi/device.h"
#include "midi/port_watch.h"

namespace surfmix::midi {

inline constexpr int kSysExBufferCount = 513;
inline constexpr int kSysExBufferSize = 128;
inline constexpr int kMscOutBufferSize = 128;

// Written by the main thread while opening; read by the input callback to tell the ports apart.
extern std::atomic<MidiHandle> SurfaceIn;
extern std::atomic<MidiHandle> SurfaceOut;
extern std::atomic<MidiHandle> ConsoleMidiIn;
extern std::atomic<MidiHandle> ConsoleMidiOut;

// Device indices settled before opening (-1 output = mapper; -2/-1 = nothing chosen).
extern int SurfaceInIndex;
extern int SurfaceOutIndex;
extern int ConsoleInIndex;
extern int ConsoleOutIndex;

// One block per entry: a MidiHeader followed by its 128-byte data area; nullptr = empty.
struct SysExBlock {
    MidiHeader header;
    char data[kSysExBufferSize];
};
extern std::array<SysExBlock*, kSysExBufferCount> SysExInBuffers;

// The long-message header of ConsoleMidiOut and its first data block.
extern MidiHeader MscOutHeader;
extern std::array<char, kMscOutBufferSize> MscOutBuffer;
extern std::array<std::uint8_t, 5> MscPrefix;  // F0 7F <device id> 02 <command format>

// 0 for the code 0, 1 for any other code. The tag names the call; a failing code and its tag go
// to the diagnostic trace only.
int CheckMidiResult(const char* tag, MidiResult code);

// The MSC output header and message prefix as they stand before the console output opens.
void PrepareMscOutput();
// Finds, chooses and opens the four ports; both inputs deliver to `input` (the translation
// callback, wired by the program), which must also hand SysEx buffers back to the driver.
bool OpenMidiPorts(MidiInCallback input);
int CloseMidiPorts();
// Opens the console input on the device at `index`, delivering to `input`. Its calls pass a gate
// of this layer, which knows the SysEx buffer each call holds (see ReleaseSysExBuffers).
MidiResult OpenConsoleIn(MidiHandle* port, int index, MidiInCallback input);
// One port closed through the layer the way CloseMidiPorts closes it (an input stopped, reset and
// closed; the console input's buffers unprepared before its close and released after); its
// handle is left as it was.
void ClosePort(PortRole role);
// The handle of a role's port.
std::atomic<MidiHandle>& PortHandle(PortRole role);
int QueueSysExBuffers();
// Unprepares every entry on ConsoleMidiIn, empty ones too; while the port is open, since a closed
// port refuses every call.
void UnprepareSysExBuffers();
// Frees the blocks, once the console input is closed: no later call of it reaches the core. A
// block the driver still holds (its port would not reset or close) stays in its entry; a block
// a call is still holding (stuck in the core past the driver's bounded wait at close) is kept to
// the end of the process. Either way it is never freed under someone who may still write it.
int ReleaseSysExBuffers();

// Test seam: the number of SysEx blocks that may still be allocated before allocation fails;
// -1 = no limit.
void SetSysExAllocationLimitForTest(int blocks);

// Puts the handles, indices, buffers and headers back to their start values (start-up; tests).
// Frees nothing that a driver may still hold: call only with every port closed.
void ResetPortState();

}  // namespace surfmix::midi
