// Settling the four MIDI device indices before the ports open: the surface by the prefix of its
// device name, the console ports by the names kept in the settings file, and a dialog listing
// every device when a pair is not found.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace surfmix::midi {

inline constexpr char kSurfacePrefix[] = "BCF2000";

// Found mask of a finder: bit 0 the output port, bit 1 the input port.
inline constexpr std::int8_t kFoundOut = 1;
inline constexpr std::int8_t kFoundIn = 2;
inline constexpr std::int8_t kFoundBoth = kFoundOut | kFoundIn;

// SelectMidiDevices results.
inline constexpr int kDialogCancelled = 0;
inline constexpr int kDialogConfirmed = 3;

// Control numbers of the device dialog.
inline constexpr int kDialogOutLabel = 1;
inline constexpr int kDialogInLabel = 2;
inline constexpr int kDialogOutList = 3;
inline constexpr int kDialogInList = 4;
inline constexpr int kDialogOk = 5;
inline constexpr int kDialogCancel = 6;
inline constexpr int kDialogWaitMs = 500;

inline constexpr char kSurfaceDialogTitle[] =
    "Select MIDI Devices for Control Surface (IE. BCF-2000)";
inline constexpr char kConsoleDialogTitle[] =
    "Select MIDI Devices for MIDI Show Control (IE. MidiYoke)";

// --- matching rules (pure) ---
// The first 7 characters are "BCF2000", byte for byte.
bool SurfaceNameMatches(std::string_view device);
// The device name cut to the stored name's length equals the stored name.
bool ConsoleOutNameMatches(std::string_view device, std::string_view stored);
// The device name cut to the stored name's length (as stored) equals the stored name without
// its leading and trailing spaces.
bool ConsoleInNameMatches(std::string_view device, std::string_view stored);
// The text of a device name field: up to the first NUL, at most 31 characters.
std::string DeviceNameText(std::string_view raw);
// A row of the dialog's lists: "(" index ") " name.
std::string DeviceRow(int index, std::string_view name);

// --- device queries ---
std::string MidiInName(int index);
std::string MidiOutName(int index);  // -1: the MIDI mapper

// Each writes the index of a port it found through its reference, leaves the other untouched,
// and returns the found mask. A direction without any device shows the operator a message.
std::int8_t FindSurfacePorts(int& out_index, int& in_index);
std::int8_t FindConsolePorts(int& out_index, int& in_index);

// The modal device dialog. Preselects the output device held in out_index; on OK writes the
// chosen output row - 1 (-2 when none) and input row (-1 when none) and returns 3; returns 0 on
// Cancel or the close box.
int SelectMidiDevices(int& out_index, int& in_index, const std::string& title);

// Settles SurfaceIn/OutIndex and ConsoleIn/OutIndex: finders first, the dialog for a pair not
// fully found, and the console names chosen in the dialog stored in the settings file. False
// when the operator cancelled a dialog (after telling them).
bool ChooseMidiDevices();

}  // namespace surfmix::midi
