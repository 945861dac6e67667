// Settling the four MIDI device indices before the ports open: the surface by the prefix of its
// device name, the console ports by the names kept in the settings file, and a dialog listing
// every device when a pair is not found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "midi/device.h"

namespace surfmix::midi {

inline constexpr char kSurfacePrefix[] = "BCF2000";

// Found mask of a finder: bit 0 the output port, bit 1 the input port.
inline constexpr std::int8_t kFoundOut = 1;
inline constexpr std::int8_t kFoundIn = 2;
inline constexpr std::int8_t kFoundBoth = kFoundOut | kFoundIn;

// The index of a console port that is the network (MSC_OUT_DEV or MSC_IN_DEV "MSC over
// Ethernet, port N"): no MIDI device is opened for it, and the device watch leaves it alone.
inline constexpr int kNetworkDevice = -100;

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
// A port name as Linux's MIDI layers give a hardware port, taken apart: the ALSA sequencer
// ("BCF2000:BCF2000 MIDI 1 20:0"), PipeWire's bridge ("Midi-Bridge:BCF2000:(capture_0) BCF2000
// MIDI 1") and a2jmidid ("a2j:BCF2000 [20] (capture): BCF2000 MIDI 1"); any other name is a JACK
// client's "client:port". Tolerates a name cut at 31 characters.
struct HardwarePortName {
    std::string device;  // the device's own name ("BCF2000")
    std::string key;     // what tells it from another device of that name (client numbers)
    int port = -1;       // its port number on the device, when the name gives one
    // PipeWire's bridge only: the port's own name ("BCF2000 MIDI 1"), where the device may be
    // the sound card's long name ("BEHRINGER BCF2000 at usb-…")
    std::string port_name;
};
HardwarePortName ParseHardwarePortName(std::string_view name);
// The device's name, or under PipeWire's bridge its port's, begins with "BCF2000".
bool IsSurfacePort(const HardwarePortName& port);
// Which of the listed names is the surface's port, or -1. Windows: the last name that
// SurfaceNameMatches. Linux: the first port of the last device that IsSurfacePort, under any of
// the names above (a surface with several ports lists its DIN ports after it).
int ChooseSurfacePortByPrefix(const std::vector<std::string>& names);
int ChooseSurfaceHardwarePort(const std::vector<std::string>& names);
// This platform's choice of the two above.
int ChooseSurfacePort(const std::vector<std::string>& names);
// The device name cut to the stored name's length equals the stored name. An empty stored name
// (or one of spaces only) matches no device, in either rule.
bool ConsoleOutNameMatches(std::string_view device, std::string_view stored);
// The device name cut to the stored name's length (as stored) equals the stored name without
// its leading and trailing spaces.
bool ConsoleInNameMatches(std::string_view device, std::string_view stored);
// Which of the listed names is the console's port (`input`: the input's rule above), or -1.
// Windows: the first name that matches. Linux: the same, so a name stored whole, cut at 31
// characters as older versions stored it, or shortened by hand is found as before; and when none
// matches, a stored name that ends in a sequencer address ("… 24:0") finds the first device whose
// name differs only there (the system numbers a device anew when it is plugged in again or
// elsewhere).
int ChooseConsolePortByName(const std::vector<std::string>& names, std::string_view stored,
                            bool input);
int ChooseConsoleSequencerPort(const std::vector<std::string>& names, std::string_view stored,
                               bool input);
// This platform's choice of the two above.
int ChooseConsolePort(const std::vector<std::string>& names, std::string_view stored, bool input);
// The text of a device name field: up to the first NUL, at most `limit` characters.
std::string DeviceNameText(std::string_view raw, std::size_t limit = kDeviceNameLength - 1);
// How much of a device name this platform keeps: 31 characters where the system's device record
// holds no more (Windows); on Linux the whole name, so that two ports whose names differ only
// at the end (two alike interfaces, told apart by their client numbers) stay apart.
std::size_t DeviceNameLimit();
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
// Cancel or the close box. With `offer_network` (the console's dialog) each list ends with a
// row for the network ("MSC over Ethernet, port N", the stored port or the console's own),
// written as kNetworkDevice when chosen and preselected when out_index holds it.
int SelectMidiDevices(int& out_index, int& in_index, const std::string& title,
                      bool offer_network = false);
// The name stored for a console port chosen at `index`: the device's, or the network's.
std::string ConsoleOutChoiceName(int index);
std::string ConsoleInChoiceName(int index);

// Settles SurfaceIn/OutIndex and ConsoleIn/OutIndex: finders first, the dialog for a pair not
// fully found, and the console names chosen in the dialog stored in the settings file. False
// when the operator cancelled a dialog (after telling them).
bool ChooseMidiDevices();

}  // namespace surfmix::midi
