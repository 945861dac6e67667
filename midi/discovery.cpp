/*
 * Turns the driver's lists of device names into the index and the name each port is opened with.
 * The matching rules work on plain vectors of names, whose positions are the device indices; the
 * finders fill those vectors from the driver and report what they found as a bit mask. When a pair
 * is incomplete, the modal dialog works on the same index variables, so an output already found is
 * preselected there. ChooseMidiDevices runs this for the surface first and then for the console,
 * and a cancel at either ends it. The console names are shared state: they steer the search,
 * supply the network port on offer, and are replaced after a dialog choice.
 */
#include "midi/discovery.h"

#include <algorithm>

#include "core/state.h"
#include "midi/device.h"
#include "midi/port_watch.h"
#include "midi/ports.h"
#include "settings/msc_over_ethernet.h"
#include "settings/settings.h"
#include "ui/ui.h"

namespace surfmix::midi {
namespace {

void ShowOk(const char* title, const std::string& text) {
    ui::Ui().ShowMessage(title, text, ui::Buttons::Ok);
}

// Strips blanks only, so a tab stays. The result is a view into the caller's text and must not
// outlive it.
std::string_view TrimSpaces(std::string_view s) {
    size_t first = s.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    size_t last = s.find_last_not_of(' ');
    return s.substr(first, last - first + 1);
}

// Asks for the names 0 to count - 1 in order, so a position in the result can be used as a driver
// index without conversion. The mapper (-1) is not among them and no search can choose it.
template <typename Name>
std::vector<std::string> Names(unsigned count, Name name) {
    std::vector<std::string> names;
    for (unsigned i = 0; i < count; ++i)
        names.push_back(name(static_cast<int>(i)));
    return names;
}

// Writes only what was found: out_found 2 with in_found -1 sets out_index to 2, leaves in_index as
// it was and returns 1. kNetworkDevice is negative too, so it needs its own test beside the one
// for >= 0.
std::int8_t Report(int out_found, int in_found, int& out_index, int& in_index) {
    std::int8_t mask = 0;
    if (out_found >= 0 || out_found == kNetworkDevice) {
        out_index = out_found;
        mask |= kFoundOut;
    }
    if (in_found >= 0 || in_found == kNetworkDevice) {
        in_index = in_found;
        mask |= kFoundIn;
    }
    return mask;
}

struct DialogControls {
    ui::Handle out_list = 0;
    ui::Handle in_list = 0;
    ui::Handle ok = 0;
    ui::Handle cancel = 0;
    bool offer_network = false;
    // The rows of the network's entries once built; -1: none.
    int out_network_row = -1;
    int in_network_row = -1;
};

// The port a network entry offers: the one stored, else the console's own.
std::uint16_t OfferedPort(const std::string& stored, std::uint16_t console_default) {
    return MscOverEthernetPort(stored).value_or(console_default);
}

// Fills both lists from the current devices; returns the counts it saw.
void BuildLists(DialogControls& c, int out_index, unsigned& out_count, unsigned& in_count) {
    ui::Toolkit& ui = ui::Ui();
    MidiDriver& d = Driver();
    out_count = d.OutCount();
    ui.ClearItems(c.out_list);
    // Reset on each build, because the network's rows move with the device counts and stay at -1
    // in a dialog that does not offer the network.
    c.out_network_row = c.in_network_row = -1;
    if (c.offer_network) {
        // The network needs no device: its entry follows whatever devices there are.
        int rows = 0;
        // Without an output device the mapper is not listed either, and the network gets row 0.
        // With two devices the mapper has row 0, the devices rows 1 and 2, and the network row 3.
        if (out_count > 0) {
            for (int i = kMidiMapper; i < static_cast<int>(out_count); ++i, ++rows)
                ui.AppendItem(c.out_list, DeviceRow(i, MidiOutName(i)));
        }
        c.out_network_row = rows;
        ui.AppendItem(c.out_list,
                      MscOverEthernetName(OfferedPort(ConsoleOutName, kConsoleMscInPort)));
        ui.SetEnabled(c.out_list, true);
        if (out_index == kNetworkDevice) {
            ui.SetState(c.out_list, c.out_network_row);
        } else if (out_index >= 0 && out_index < static_cast<int>(out_count)) {
            // The mapper takes row 0, so device 0 is preselected as row 1. An index outside the
            // current list sets no row.
            ui.SetState(c.out_list, out_index + 1);
        }
        in_count = d.InCount();
        ui.ClearItems(c.in_list);
        for (int i = 0; i < static_cast<int>(in_count); ++i)
            ui.AppendItem(c.in_list, DeviceRow(i, MidiInName(i)));
        // Inputs have no mapper row: row and device index are equal, and the first row after them
        // is the count itself.
        c.in_network_row = static_cast<int>(in_count);
        ui.AppendItem(c.in_list,
                      MscOverEthernetName(OfferedPort(ConsoleInName, kConsoleMscOutPort)));
        ui.SetEnabled(c.in_list, true);
        return;
    }
    if (out_count > 0) {
        // Row 0 is the mapper (-1); row r shows device r - 1.
        for (int i = kMidiMapper; i < static_cast<int>(out_count); ++i) {
            ui.AppendItem(c.out_list, DeviceRow(i, MidiOutName(i)));
        }
        ui.SetEnabled(c.out_list, true);
        if (out_index >= 0 && out_index < static_cast<int>(out_count)) {
            ui.SetState(c.out_list, out_index + 1);
        }
    } else {
        ui.AppendItem(c.out_list, "(No output device found!)");
        ui.SetEnabled(c.out_list, false);
    }
    in_count = d.InCount();
    ui.ClearItems(c.in_list);
    if (in_count > 0) {
        for (int i = 0; i < static_cast<int>(in_count); ++i) {
            ui.AppendItem(c.in_list, DeviceRow(i, MidiInName(i)));
        }
        ui.SetEnabled(c.in_list, true);
    } else {
        ui.AppendItem(c.in_list, "(No input device found!)");
        ui.SetEnabled(c.in_list, false);
    }
}

}  // namespace

bool SurfaceNameMatches(std::string_view device) {
    // A name shorter than the prefix is compared as it is and fails; the cut at position 0 cannot
    // throw.
    constexpr std::string_view prefix = kSurfacePrefix;
    return device.substr(0, prefix.size()) == prefix;
}

namespace {

// An empty text is not a number, so a tail such as "20:" does not pass for a sequencer address.
bool AllDigits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The digits at the start of `s` as a number, or -1.
int LeadingNumber(std::string_view s) {
    // For a text of digits only the search returns npos, which the minimum turns into the full
    // length.
    const std::size_t n = std::min(s.find_first_not_of("0123456789"), s.size());
    // At most six digits reach std::stoi, which keeps the value within int and the conversion from
    // throwing.
    if (n == 0 || n > 6) return -1;
    return std::stoi(std::string(s.substr(0, n)));
}

}  // namespace

// The two bridge prefixes are tested first: they contain a colon themselves, and the general rule
// at the end would take "Midi-Bridge" or "a2j" for the device. Fields that the name does not
// supply keep their defaults, port -1 and an empty port_name.
HardwarePortName ParseHardwarePortName(std::string_view name) {
    HardwarePortName h;
    constexpr std::string_view bridge = "Midi-Bridge:";
    constexpr std::string_view a2j = "a2j:";
    if (name.substr(0, bridge.size()) == bridge) {
        // Midi-Bridge:<device>:(capture_N) <port>, or (playback_N)
        const std::string_view rest = name.substr(bridge.size());
        // For "BCF2000:(capture_0) BCF2000 MIDI 1" the mark is found at 7 and the number starts at
        // 17, which gives device "BCF2000", port 0 and port_name "BCF2000 MIDI 1".
        std::size_t at = std::string_view::npos;
        std::size_t number = 0;
        for (std::string_view mark : {":(capture_", ":(playback_"}) {
            // Searched from the end, so a device name that contains colons stays whole. If both
            // marks occur, the one further left ends the device name.
            const std::size_t found = rest.rfind(mark);
            if (found != std::string_view::npos && found < at) {
                at = found;
                number = found + mark.size();
            }
        }
        if (at == std::string_view::npos) {
            at = std::min(rest.find(':'), rest.size());  // cut short before its port number
        } else {
            h.port = LeadingNumber(rest.substr(number));
            const std::size_t named = rest.find(") ", number);
            if (named != std::string_view::npos) h.port_name = std::string(rest.substr(named + 2));
        }
        h.device = std::string(rest.substr(0, at));
        h.key = std::string(bridge) + h.device;
        return h;
    }
    if (name.substr(0, a2j.size()) == a2j) {
        // a2j:<device> [<client>] (capture): <port>
        const std::string_view rest = name.substr(a2j.size());
        // "BCF2000 [20] (capture): BCF2000 MIDI 1" gives device "BCF2000" and key "a2j:BCF2000
        // [20]". The port number stays -1, so for these names the order of the list decides.
        const std::size_t open = rest.rfind(" [");
        const std::size_t close = open == std::string_view::npos ? open : rest.find(']', open);
        if (close != std::string_view::npos) {
            h.device = std::string(rest.substr(0, open));
            h.key = std::string(a2j) + std::string(rest.substr(0, close + 1));
        } else {
            // The client number is missing or cut off. "BCF2000 [2" is kept whole as the device,
            // which still begins with the surface's prefix.
            h.device = std::string(rest.substr(0, std::min(rest.find(" ("), rest.size())));
            h.key = std::string(a2j) + h.device;
        }
        return h;
    }
    // <client>:<port>, the ALSA sequencer's with " <client number>:<port number>" at the end.
    const std::size_t colon = std::min(name.find(':'), name.size());
    h.device = std::string(name.substr(0, colon));
    h.key = h.device;
    const std::size_t space = name.rfind(' ');
    // The space must come after the first colon, or it belongs to the client's name. Without any
    // colon, `colon` is the length of the name and this test fails.
    if (space != std::string_view::npos && space > colon) {
        const std::string_view tail = name.substr(space + 1);
        const std::size_t sep = tail.find(':');
        if (sep != std::string_view::npos && AllDigits(tail.substr(0, sep)) &&
            AllDigits(tail.substr(sep + 1))) {
            // "BCF2000:BCF2000 MIDI 1 20:0" gets the key "BCF2000 20" and port 0. The client
            // number in the key keeps two surfaces of the same name apart.
            h.key.append(" ").append(tail.substr(0, sep));
            h.port = LeadingNumber(tail.substr(sep + 1));
        }
    }
    return h;
}

bool IsSurfacePort(const HardwarePortName& port) {
    // Except for PipeWire's bridge names port_name is empty, and an empty name does not match.
    return SurfaceNameMatches(port.device) || SurfaceNameMatches(port.port_name);
}

int ChooseSurfacePortByPrefix(const std::vector<std::string>& names) {
    int found = -1;
    // The loop runs on after a match, so with matches at 0 and 2 the result is 2.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (SurfaceNameMatches(names[i])) found = static_cast<int>(i);
    return found;
}

// Works in two passes: the first finds the key of the last surface device listed, the second picks
// a port among those with that key. With surface ports at 20:0, 20:1, 24:0 and 24:1 in that order,
// the key is "BCF2000 24" and the result is index 2.
int ChooseSurfaceHardwarePort(const std::vector<std::string>& names) {
    std::vector<HardwarePortName> parsed;
    std::string last_key;
    bool any = false;
    for (const auto& n : names) {
        parsed.push_back(ParseHardwarePortName(n));
        if (IsSurfacePort(parsed.back())) {
            last_key = parsed.back().key;
            any = true;
        }
    }
    if (!any) return -1;
    // Of that device, the lowest port number; the first listed where the names give none.
    int best = -1;
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        const auto& p = parsed[i];
        if (p.key != last_key || !IsSurfacePort(p)) continue;
        if (best < 0) {
            best = static_cast<int>(i);
            continue;
        }
        const int best_port = parsed[static_cast<std::size_t>(best)].port;
        // Numbers are compared only when both names give one; otherwise -1 would count as lower
        // than port 0 and displace it.
        if (p.port >= 0 && best_port >= 0 && p.port < best_port) best = static_cast<int>(i);
    }
    return best;
}

// An empty name (nothing but spaces) names no device: every name would begin with it, and the
// first listed port, perhaps the surface itself, would be taken for the console's.
bool ConsoleOutNameMatches(std::string_view device, std::string_view stored) {
    return !TrimSpaces(stored).empty() && device.substr(0, stored.size()) == stored;
}

bool ConsoleInNameMatches(std::string_view device, std::string_view stored) {
    // Only the right-hand side is trimmed, the cut still uses the stored length. Stored as "Port 1
    // " with its trailing space, the name matches the device "Port 1" but not "Port 12", while
    // "Port 1" without the space matches both.
    const std::string_view name = TrimSpaces(stored);
    return !name.empty() && device.substr(0, stored.size()) == name;
}

// The first match wins. As the rules compare beginnings, a stored "Port 1" takes "Port 10" if that
// is listed earlier.
int ChooseConsolePortByName(const std::vector<std::string>& names, std::string_view stored,
                            bool input) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (input ? ConsoleInNameMatches(names[i], stored)
                  : ConsoleOutNameMatches(names[i], stored)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The plain rule goes first, so an unchanged address is preferred. Only then are the addresses
// ignored: stored "Synth:Synth MIDI 1 24:0" finds "Synth:Synth MIDI 1 28:0", since both reduce to
// "Synth:Synth MIDI 1".
int ChooseConsoleSequencerPort(const std::vector<std::string>& names, std::string_view stored,
                               bool input) {
    const int found = ChooseConsolePortByName(names, stored, input);
    if (found >= 0) return found;
    const std::string_view name = input ? TrimSpaces(stored) : stored;
    const std::string_view base = WithoutSequencerAddress(name);
    if (base.size() == name.size()) return -1;  // no address: only the rule above
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view other = WithoutSequencerAddress(names[i]);
        // The listed name must have lost an address as well; a port whose plain name merely equals
        // the base is not taken.
        if (other.size() != names[i].size() && other == base) return static_cast<int>(i);
    }
    return -1;
}

std::string DeviceNameText(std::string_view raw, std::size_t limit) {
    raw = raw.substr(0, raw.find('\0'));
    return std::string(raw.substr(0, limit));
}

std::string DeviceRow(int index, std::string_view name) {
    std::string row = "(";
    row.append(std::to_string(index)).append(") ").append(name);
    return row;
}

// Both name queries cut the text in the same way for the search, the dialog and the stored choice,
// so a name saved from here equals the listed one next time.
std::string MidiInName(int index) {
    return DeviceNameText(Driver().InName(index), DeviceNameLimit());
}
std::string MidiOutName(int index) {
    return DeviceNameText(Driver().OutName(index), DeviceNameLimit());
}

std::string ConsoleOutChoiceName(int index) {
    // kNetworkDevice is no driver index and must not reach the name query. The port number comes
    // from the name stored so far.
    if (index == kNetworkDevice) {
        return MscOverEthernetName(OfferedPort(ConsoleOutName, kConsoleMscInPort));
    }
    return MidiOutName(index);
}
std::string ConsoleInChoiceName(int index) {
    if (index == kNetworkDevice) {
        return MscOverEthernetName(OfferedPort(ConsoleInName, kConsoleMscOutPort));
    }
    return MidiInName(index);
}

// A direction with no device at all brings up a message, while devices without a match just leave
// its bit out of the mask. Both directions are looked at even when the first one fails.
std::int8_t FindSurfacePorts(int& out_index, int& in_index) {
    MidiDriver& d = Driver();
    int out_found = -1;
    unsigned outs = d.OutCount();
    if (outs == 0) {
        ShowOk("I Aint Avin it!",
               "I couldn't find your fucking BCF-2000 Output...\r\nIs at least one BCF-2000 "
               "connected by USB and powered on?\r\n\r\nProbably should check your connections, "
               "And check you aint popped it...");
    } else {
        out_found = ChooseSurfacePort(Names(outs, MidiOutName));
    }
    int in_found = -1;
    unsigned ins = d.InCount();
    if (ins == 0) {
        ShowOk("I Aint Avin it!",
               "I couldn't find your fucking BCF-2000 Input...\r\nIs at least one BCF-2000 "
               "connected by USB and powered on?\r\n\r\nProbably should check your connections, "
               "and check you aint popped it...");
    } else {
        in_found = ChooseSurfacePort(Names(ins, MidiInName));
    }
    return Report(out_found, in_found, out_index, in_index);
}

std::int8_t FindConsolePorts(int& out_index, int& in_index) {
    MidiDriver& d = Driver();
    int out_found = -1;
    unsigned outs = d.OutCount();
    // The network is there without any device, and needs no message for one.
    if (MscOverEthernetPort(ConsoleOutName)) {
        // Each direction decides for itself, so one console port can be the network and the other
        // a MIDI device.
        out_found = kNetworkDevice;
    } else if (outs == 0) {
        ShowOk("Pants!", "'" + ConsoleOutName +
                             "' Could not be found, ave you got a virtual MIDI driver installed?");
    } else {
        out_found = ChooseConsolePort(Names(outs, MidiOutName), ConsoleOutName, false);
    }
    int in_found = -1;
    unsigned ins = d.InCount();
    if (MscOverEthernetPort(ConsoleInName)) {
        in_found = kNetworkDevice;
    } else if (ins == 0) {
        ShowOk("Awe fuck!", "'" + ConsoleInName +
                                "' Could not be found, Ensure you have a virtual MIDI driver "
                                "installed.");
    } else {
        in_found = ChooseConsolePort(Names(ins, MidiInName), ConsoleInName, true);
    }
    return Report(out_found, in_found, out_index, in_index);
}

int SelectMidiDevices(int& out_index, int& in_index, const std::string& title, bool offer_network) {
    ui::Toolkit& ui = ui::Ui();
    ui::Handle window =
        ui.OpenWindow(ui::kAutoNumber, {0, 0, 400, 270}, title, ui::WindowStyle::Dialog);
    if (window == 0) return kDialogCancelled;  // nothing to choose from: same as a cancel

    ui.AddLabel(kDialogOutLabel, {5, 5, 190, 18}, "Output-Device:", ui::LabelAlign::CentreSunken);
    ui.AddLabel(kDialogInLabel, {205, 5, 190, 18}, "Input-Device:", ui::LabelAlign::CentreSunken);
    DialogControls c;
    c.offer_network = offer_network;
    c.out_list = ui.AddList(kDialogOutList, {5, 23, 190, 200});
    c.in_list = ui.AddList(kDialogInList, {205, 23, 190, 200});
    c.ok = ui.AddButton(kDialogOk, {5, 240, 190, 24}, "&OK");
    c.cancel = ui.AddButton(kDialogCancel, {205, 240, 190, 24}, "&Cancel");

    unsigned out_count = 0;
    unsigned in_count = 0;
    BuildLists(c, out_index, out_count, in_count);

    for (;;) {
        // The rows are read before the wait, and an OK in this pass uses these values. A single
        // chosen row is enough to enable the button.
        int out_row = ui.GetState(c.out_list);
        int in_row = ui.GetState(c.in_list);
        ui.SetEnabled(c.ok, out_row >= 0 || in_row >= 0);

        // The wait is limited, so the device counts below are compared even while the operator
        // does nothing.
        ui::Event e = ui.WaitEvent(kDialogWaitMs);
        // -1 means go on. A cancel is 0, which is why the test further down is >= 0 and not > 0.
        int ending = -1;
        if (e.kind == ui::EventKind::Close && e.window == window) {
            ending = kDialogCancelled;
        } else if (e.kind == ui::EventKind::Control && e.control == c.ok) {
            // An incomplete choice is not refused: -2 / -1 cannot be opened and the opening
            // step says so.
            out_index = out_row >= 0 && out_row == c.out_network_row ? kNetworkDevice : out_row - 1;
            // With nothing chosen the row is -1, and so is the network's row when none is offered;
            // without the >= 0 test the two would be equal and select the network.
            in_index = in_row >= 0 && in_row == c.in_network_row ? kNetworkDevice : in_row;
            ending = kDialogConfirmed;
        } else if (e.kind == ui::EventKind::Control && e.control == c.cancel) {
            ending = kDialogCancelled;
        }

        // A device that came or went makes the lists stale: rebuild and let the operator look
        // again, whatever was decided in this pass.
        MidiDriver& d = Driver();
        if (d.OutCount() != out_count || d.InCount() != in_count) {
            BuildLists(c, out_index, out_count, in_count);
            continue;
        }
        if (ending >= 0) {
            ui.CloseWindow(window);
            return ending;
        }
    }
}

bool ChooseMidiDevices() {
    // A half-found pair goes to the dialog as well: opening device 0 of the missing direction
    // would silently bind to an unrelated device.
    if (FindSurfacePorts(SurfaceOutIndex, SurfaceInIndex) != kFoundBoth &&
        SelectMidiDevices(SurfaceOutIndex, SurfaceInIndex, kSurfaceDialogTitle) ==
            kDialogCancelled) {
        ShowOk("Duh - Error!",
               "You must select Control Surface input and output ports.\r\nOr maybe the ones you "
               "selected suck.\r\n\r\n");
        return false;
    }
    // Reached only once the surface is settled. When both console ports are found, their stored
    // names stay as they are, including one shortened by hand.
    if (FindConsolePorts(ConsoleOutIndex, ConsoleInIndex) != kFoundBoth) {
        if (SelectMidiDevices(ConsoleOutIndex, ConsoleInIndex, kConsoleDialogTitle, true) ==
            kDialogCancelled) {
            ShowOk("Duh - Error!",
                   "You must select MIDI devices, preferably the ones which you are talking to "
                   "and listening to MA2 with.\r\n\r\n");
            return false;
        }
        // Each call reads the old name for its network port before the assignment replaces it, so
        // the choice has to be turned into a name before anything else is stored there.
        ConsoleInName = ConsoleInChoiceName(ConsoleInIndex);
        ConsoleOutName = ConsoleOutChoiceName(ConsoleOutIndex);
        SaveSettings();  // before any port opens, so the choice survives a failed opening
    }
    return true;
}

}  // namespace surfmix::midi
