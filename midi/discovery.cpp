#include "midi/discovery.h"

#include "core/state.h"
#include "midi/device.h"
#include "midi/ports.h"
#include "settings/settings.h"
#include "ui/ui.h"

namespace surfmix::midi {
namespace {

void ShowOk(const char* title, const std::string& text) {
    ui::Ui().ShowMessage(title, text, ui::Buttons::Ok);
}

std::string_view TrimSpaces(std::string_view s) {
    size_t first = s.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    size_t last = s.find_last_not_of(' ');
    return s.substr(first, last - first + 1);
}

// Index of the last (or first) device whose name satisfies `match`, or -1.
template <typename Name, typename Match>
int FindDevice(unsigned count, Name name, Match match, bool last_wins) {
    int found = -1;
    for (unsigned i = 0; i < count; ++i) {
        if (!match(name(static_cast<int>(i)))) continue;
        found = static_cast<int>(i);
        if (!last_wins) break;
    }
    return found;
}

std::int8_t Report(int out_found, int in_found, int& out_index, int& in_index) {
    std::int8_t mask = 0;
    if (out_found >= 0) {
        out_index = out_found;
        mask |= kFoundOut;
    }
    if (in_found >= 0) {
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
};

// Fills both lists from the current devices; returns the counts it saw.
void BuildLists(const DialogControls& c, int out_index, unsigned& out_count, unsigned& in_count) {
    ui::Toolkit& ui = ui::Ui();
    MidiDriver& d = Driver();
    out_count = d.OutCount();
    ui.ClearItems(c.out_list);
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
    constexpr std::string_view prefix = kSurfacePrefix;
    return device.substr(0, prefix.size()) == prefix;
}

bool ConsoleOutNameMatches(std::string_view device, std::string_view stored) {
    return device.substr(0, stored.size()) == stored;
}

bool ConsoleInNameMatches(std::string_view device, std::string_view stored) {
    return device.substr(0, stored.size()) == TrimSpaces(stored);
}

std::string DeviceNameText(std::string_view raw) {
    raw = raw.substr(0, raw.find('\0'));
    return std::string(raw.substr(0, kDeviceNameLength - 1));
}

std::string DeviceRow(int index, std::string_view name) {
    std::string row = "(";
    row.append(std::to_string(index)).append(") ").append(name);
    return row;
}

std::string MidiInName(int index) {
    return DeviceNameText(Driver().InName(index));
}
std::string MidiOutName(int index) {
    return DeviceNameText(Driver().OutName(index));
}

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
        out_found = FindDevice(outs, MidiOutName, SurfaceNameMatches, true);
    }
    int in_found = -1;
    unsigned ins = d.InCount();
    if (ins == 0) {
        ShowOk("I Aint Avin it!",
               "I couldn't find your fucking BCF-2000 Input...\r\nIs at least one BCF-2000 "
               "connected by USB and powered on?\r\n\r\nProbably should check your connections, "
               "and check you aint popped it...");
    } else {
        in_found = FindDevice(ins, MidiInName, SurfaceNameMatches, true);
    }
    return Report(out_found, in_found, out_index, in_index);
}

std::int8_t FindConsolePorts(int& out_index, int& in_index) {
    MidiDriver& d = Driver();
    int out_found = -1;
    unsigned outs = d.OutCount();
    if (outs == 0) {
        ShowOk("Pants!", "'" + ConsoleOutName +
                             "' Could not be found, ave you got a virtual MIDI driver installed?");
    } else {
        const std::string stored = ConsoleOutName;
        out_found = FindDevice(
            outs, MidiOutName,
            [&](const std::string& name) { return ConsoleOutNameMatches(name, stored); }, false);
    }
    int in_found = -1;
    unsigned ins = d.InCount();
    if (ins == 0) {
        ShowOk("Awe fuck!", "'" + ConsoleInName +
                                "' Could not be found, Ensure you have a virtual MIDI driver "
                                "installed.");
    } else {
        const std::string stored = ConsoleInName;
        in_found = FindDevice(
            ins, MidiInName,
            [&](const std::string& name) { return ConsoleInNameMatches(name, stored); }, false);
    }
    return Report(out_found, in_found, out_index, in_index);
}

int SelectMidiDevices(int& out_index, int& in_index, const std::string& title) {
    ui::Toolkit& ui = ui::Ui();
    ui::Handle window =
        ui.OpenWindow(ui::kAutoNumber, {0, 0, 400, 270}, title, ui::WindowStyle::Dialog);
    if (window == 0) return kDialogCancelled;  // nothing to choose from: same as a cancel

    ui.AddLabel(kDialogOutLabel, {5, 5, 190, 18}, "Output-Device:", ui::LabelAlign::CentreSunken);
    ui.AddLabel(kDialogInLabel, {205, 5, 190, 18}, "Input-Device:", ui::LabelAlign::CentreSunken);
    DialogControls c;
    c.out_list = ui.AddList(kDialogOutList, {5, 23, 190, 200});
    c.in_list = ui.AddList(kDialogInList, {205, 23, 190, 200});
    c.ok = ui.AddButton(kDialogOk, {5, 240, 190, 24}, "&OK");
    c.cancel = ui.AddButton(kDialogCancel, {205, 240, 190, 24}, "&Cancel");

    unsigned out_count = 0;
    unsigned in_count = 0;
    BuildLists(c, out_index, out_count, in_count);

    for (;;) {
        int out_row = ui.GetState(c.out_list);
        int in_row = ui.GetState(c.in_list);
        ui.SetEnabled(c.ok, out_row >= 0 || in_row >= 0);

        ui::Event e = ui.WaitEvent(kDialogWaitMs);
        int ending = -1;
        if (e.kind == ui::EventKind::Close && e.window == window) {
            ending = kDialogCancelled;
        } else if (e.kind == ui::EventKind::Control && e.control == c.ok) {
            // An incomplete choice is not refused: -2 / -1 cannot be opened and the opening
            // step says so.
            out_index = out_row - 1;
            in_index = in_row;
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
    if (FindConsolePorts(ConsoleOutIndex, ConsoleInIndex) != kFoundBoth) {
        if (SelectMidiDevices(ConsoleOutIndex, ConsoleInIndex, kConsoleDialogTitle) ==
            kDialogCancelled) {
            ShowOk("Duh - Error!",
                   "You must select MIDI devices, preferably the ones which you are talking to "
                   "and listening to MA2 with.\r\n\r\n");
            return false;
        }
        ConsoleInName = MidiInName(ConsoleInIndex);
        ConsoleOutName = MidiOutName(ConsoleOutIndex);
        SaveSettings();  // before any port opens, so the choice survives a failed opening
    }
    return true;
}

}  // namespace surfmix::midi
