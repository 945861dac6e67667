/*
 * Checks how listed MIDI port names are matched to the surface and to the console, and how the
 * device dialog lets a person choose instead. The matching tests are tables over functions that
 * take names as arguments, with -1 as the answer when no port fits. The finder and dialog tests
 * put device lists into the fixture's fake driver and then read back the indices, the result code
 * and what the scripted toolkit recorded. Dialog steps must be queued before SelectMidiDevices is
 * called, because it returns only once the dialog has ended.
 */
#include "midi/discovery.h"

#include <gtest/gtest.h>

#include "core/state.h"
#include "midi_fixture.h"

namespace surfmix::midi {
namespace {

using ui::ScriptedToolkit;

// The name is compared from its first character and may go on after the prefix: "BCF2000 Port 2"
// matches, while " BCF2000" fails because a leading blank is not skipped, and "BCF200" fails
// because it ends too early.
TEST(MatchingRules, SurfacePrefixIsExactAndCaseSensitive) {
    struct Case {
        const char* name;
        bool match;
    } cases[] = {
        {"BCF2000", true},
        {"BCF2000 Port 2", true},
        {"BCF2000:BCF2000 MIDI 1 24:0", true},
        {"bcf2000", false},
        {"BCF-2000", false},
        {"BCF200", false},
        {" BCF2000", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SurfaceNameMatches(c.name), c.match) << c.name;
}

TEST(MatchingRules, HardwarePortNamesOfEachLinuxLayerAreTakenApart) {
    struct Case {
        const char* name;
        const char* device;
        // Shared by the ports of one device, and different for two alike devices wherever the name
        // carries a number to tell them apart: addresses 20:0 and 24:2 give "BCF2000 20" and
        // "BCF2000 24". When the address cannot be read, as in "20:x", the key is the client name
        // alone.
        const char* key;
        // Counted from 0 and taken from the address or the bracketed capture or playback number,
        // not from the words: "BCF2000 MIDI 3 24:2" gives 2. It is -1 where neither is there, so
        // "a2j:BCF2000 [20] (capture): BCF2000 MIDI 1" has no port number despite its final 1.
        int port;
    } cases[] = {
        // ALSA sequencer: client, port, then client and port numbers.
        {"BCF2000:BCF2000 MIDI 1 20:0", "BCF2000", "BCF2000 20", 0},
        {"BCF2000:BCF2000 MIDI 3 24:2", "BCF2000", "BCF2000 24", 2},
        {"BCF2000:BCF2000 Port 1 in 20:x", "BCF2000", "BCF2000", -1},
        // PipeWire's bridge, whole and cut at 31 characters.
        {"Midi-Bridge:BCF2000:(capture_0) BCF2000 MIDI 1", "BCF2000", "Midi-Bridge:BCF2000", 0},
        {"Midi-Bridge:BCF2000:(playback_12", "BCF2000", "Midi-Bridge:BCF2000", 12},
        {"Midi-Bridge:BCF2000 MkII:(captu", "BCF2000 MkII", "Midi-Bridge:BCF2000 MkII", -1},
        {"Midi-Bridge:Midi Through:(capture_0) Midi Through Port-0", "Midi Through",
         "Midi-Bridge:Midi Through", 0},
        // As PipeWire names a USB device: by its card, the port's own name after it.
        {"Midi-Bridge:BEHRINGER BCF2000 at usb-dummy_hcd-0-1- high speed:(playback_2) BCF2000 "
         "MIDI 3",
         "BEHRINGER BCF2000 at usb-dummy_hcd-0-1- high speed",
         "Midi-Bridge:BEHRINGER BCF2000 at usb-dummy_hcd-0-1- high speed", 2},
        // a2jmidid: the client number in brackets tells two alike devices apart.
        {"a2j:BCF2000 [20] (capture): BCF2000 MIDI 1", "BCF2000", "a2j:BCF2000 [20]", -1},
        {"a2j:BCF2000 [28] (playback): BCF", "BCF2000", "a2j:BCF2000 [28]", -1},
        {"a2j:BCF2000 (capture): BCF2000 ", "BCF2000", "a2j:BCF2000", -1},
        // Any JACK client.
        {"BCF2000:out", "BCF2000", "BCF2000", -1},
        {"BCF2000", "BCF2000", "BCF2000", -1},
        {"system:midi_capture_1", "system", "system", -1},
        {"", "", "", -1},
    };
    for (const auto& c : cases) {
        const HardwarePortName h = ParseHardwarePortName(c.name);
        EXPECT_EQ(h.device, c.device) << c.name;
        EXPECT_EQ(h.key, c.key) << c.name;
        EXPECT_EQ(h.port, c.port) << c.name;
    }
}

TEST(MatchingRules, SurfacePortChoiceOnEachPlatform) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        // Index of the last name that starts with BCF2000. Bridge names start with "Midi-Bridge"
        // or "a2j", so this rule finds none of them and gives -1.
        int by_prefix;  // Windows
        // Two choices in a row: the last surface device listed, then the lowest port number within
        // it. With clients 20 and 24 both listed, client 24 is taken and its port 0 stands at
        // index 2. Ports without a number, as a2jmidid lists them, leave the first one listed as
        // the choice.
        int hardware;   // Linux
    } cases[] = {
        {"several devices: the last", {"BCF2000", "Other", "BCF2000 Port 2", "BCF-2000"}, 2, 2},
        {"a multi-port surface on the sequencer: its first port",
         {"Midi Through:Midi Through Port-0 14:0", "BCF2000:BCF2000 MIDI 1 20:0",
          "BCF2000:BCF2000 MIDI 2 20:1", "BCF2000:BCF2000 MIDI 3 20:2"},
         3,
         1},
        {"ports listed out of order: the lowest number",
         {"BCF2000:BCF2000 MIDI 2 20:1", "BCF2000:BCF2000 MIDI 1 20:0"},
         1,
         1},
        {"two surfaces on the sequencer: the first port of the last",
         {"BCF2000:BCF2000 MIDI 1 20:0", "BCF2000:BCF2000 MIDI 2 20:1",
          "BCF2000:BCF2000 MIDI 1 24:0", "BCF2000:BCF2000 MIDI 2 24:1"},
         3,
         2},
        {"PipeWire's bridge",
         {"Midi-Bridge:Midi Through:(capture_0) Midi Through Port-0",
          "Midi-Bridge:BCF2000:(capture_0) BCF2000 MIDI 1",
          "Midi-Bridge:BCF2000:(capture_1) BCF2000 MIDI 2"},
         -1,
         1},
        {"PipeWire's bridge naming a USB surface by its card: found by its ports' names",
         {"Midi-Bridge:Virtual MIDI Card 1:(capture_0) VirMIDI 0-0",
          "Midi-Bridge:BEHRINGER BCF2000 at usb-0000:00:14.0-2- full speed:(capture_1) BCF2000 "
          "MIDI 2",
          "Midi-Bridge:BEHRINGER BCF2000 at usb-0000:00:14.0-2- full speed:(capture_0) BCF2000 "
          "MIDI 1",
          "Midi-Bridge:Other Maker Synth at usb-0000:00:14.0-3- full speed:(capture_0) Synth"},
         -1,
         2},
        {"a2jmidid",
         {"a2j:Midi Through [14] (capture): Midi Through Port-0",
          "a2j:BCF2000 [20] (capture): BCF2000 MIDI 1",
          "a2j:BCF2000 [20] (capture): BCF2000 MIDI 2"},
         -1,
         1},
        {"the sequencer and JACK's bridge of it: the bridge, listed last",
         {"BCF2000:BCF2000 MIDI 1 20:0", "BCF2000:BCF2000 MIDI 2 20:1",
          "Midi-Bridge:BCF2000:(capture_0) BCF2000 MIDI 1",
          "Midi-Bridge:BCF2000:(capture_1) BCF2000 MIDI 2"},
         1,
         2},
        {"no surface",
         {"bcf2000:x 20:0", "Midi-Bridge:BCF-2000:(capture_0) x",
          "a2j:Other [3] (capture): BCF2000", "Surfmix:surface in"},
         -1,
         -1},
        {"nothing listed", {}, -1, -1},
    };
    // Both rules get the same list whatever platform the test runs on, so a change to either one
    // shows up everywhere.
    for (const auto& c : cases) {
        EXPECT_EQ(ChooseSurfacePortByPrefix(c.names), c.by_prefix) << c.what;
        EXPECT_EQ(ChooseSurfaceHardwarePort(c.names), c.hardware) << c.what;
    }
}

TEST(MatchingRules, ConsoleNamesCompareTheDeviceNameCutToTheStoredLength) {
    struct Case {
        const char* device;
        const char* stored;
        // The device name is cut to the length of the stored name and then compared: "Out To MIDI
        // Yoke:  10" has 21 characters, the stored name 20, so the last 0 falls away and the two
        // are equal. Without its own rule, a stored name of two blanks would match "  Anything" in
        // the same way.
        bool out_match;
        // The cut uses the stored length with its outer spaces still counted, and the spaces are
        // dropped afterwards. Padding therefore makes the match stricter: "In From MIDI Yoke:  2 "
        // is 22 characters long, so device "...  21" keeps its last digit and does not match,
        // though it would against the name without the space.
        bool in_match;
    } cases[] = {
        {"Out To MIDI Yoke:  1", "Out To MIDI Yoke:  1", true, true},
        {"Out To MIDI Yoke:  10", "Out To MIDI Yoke:  1", true, true},  // continues with a digit
        {"Out To MIDI Yoke:  2", "Out To MIDI Yoke:  1", false, false},
        {"Out To MIDI Yoke: 1", "Out To MIDI Yoke:  1", false, false},
        {"out to midi yoke:  1", "Out To MIDI Yoke:  1", false, false},
        {"Anything", "", false, false},  // an empty stored name matches no device
        {"  Anything", "  ", false, false},
        // Input only: the stored name loses its outer spaces, the device name does not.
        {"In From MIDI Yoke:  2", "In From MIDI Yoke:  2   ", false, true},
        {"In From MIDI Yoke:  2", "  In From MIDI Yoke:  2", false, true},
        {"In From MIDI Yoke:  2x", "  In From MIDI Yoke:  2", false, false},
        {"In From MIDI Yoke:  21", "In From MIDI Yoke:  2 ", false, false},
        {"In From MIDI Yoke:  2", "In From MIDI Yoke:  2", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConsoleOutNameMatches(c.device, c.stored), c.out_match)
            << "'" << c.device << "' vs '" << c.stored << "'";
        EXPECT_EQ(ConsoleInNameMatches(c.device, c.stored), c.in_match)
            << "'" << c.device << "' vs '" << c.stored << "'";
    }
}

TEST(MatchingRules, ConsolePortChoiceOnEachPlatform) {
    // 37 characters long, so the row that stores it cut at 31 loses "0 16:0", the client and port
    // numbers included, and has to be found by its beginning.
    const std::string virmidi = "Virtual Raw MIDI 0-0:VirMIDI 0-0 16:0";
    // This name and the next differ in the client number alone, 20 against 24. Their first 31
    // characters are the same, so the two interfaces can be told apart only while names are kept
    // whole.
    const std::string um20 = "USB MIDI Interface:USB MIDI Interface MIDI 1 20:0";
    const std::string um24 = "USB MIDI Interface:USB MIDI Interface MIDI 1 24:0";
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::string stored;
        // Index of the first listed name that fits the stored one, unlike the surface, where the
        // last one wins.
        int by_name;    // Windows
        // The same rule is tried first. If it finds nothing, the client number is left out of the
        // comparison, so a stored "24:0" finds the same interface at "28:0". The port still
        // counts: "MIDI 2 24:1" is not taken for "MIDI 1 24:0".
        int sequencer;  // Linux
    } cases[] = {
        {"a name as the sequencer lists it, whole",
         {"Midi Through:Midi Through Port-0 14:0", virmidi},
         virmidi,
         1,
         1},
        {"a name stored cut at 31 characters by an older version",
         {"Midi Through:Midi Through Port-0 14:0", virmidi},
         virmidi.substr(0, 31),
         1,
         1},
        {"two alike interfaces stay apart", {um20, um24}, um24, 1, 1},
        {"two alike interfaces stay apart, the other one", {um20, um24}, um20, 0, 0},
        {"the interface numbered anew",
         {"Midi Through:Midi Through Port-0 14:0",
          "USB MIDI Interface:USB MIDI Interface MIDI 1 28:0"},
         um24,
         -1,
         1},
        {"both alike interfaces numbered anew: the first",
         {"USB MIDI Interface:USB MIDI Interface MIDI 1 28:0",
          "USB MIDI Interface:USB MIDI Interface MIDI 1 32:0"},
         um24,
         -1,
         0},
        {"another port of the device is not it",
         {"USB MIDI Interface:USB MIDI Interface MIDI 2 24:1"},
         um24,
         -1,
         -1},
        {"the first name that continues the stored one",
         {"Out To MIDI Yoke:  10", "Out To MIDI Yoke:  1"},
         "Out To MIDI Yoke:  1",
         0,
         0},
        {"without an address, only the stored name's rule",
         {"In From MIDI Yoke:  3"},
         "In From MIDI Yoke:  2",
         -1,
         -1},
    };
    for (const auto& c : cases) {
        // None of the stored names in the table has outer spaces, so the input and output rules
        // must agree on every row. The padded case follows separately, for inputs.
        for (bool input : {false, true}) {
            EXPECT_EQ(ChooseConsolePortByName(c.names, c.stored, input), c.by_name) << c.what;
            EXPECT_EQ(ChooseConsoleSequencerPort(c.names, c.stored, input), c.sequencer) << c.what;
        }
    }
    // An input name keeps the input's rule for spaces around it, numbered anew as well.
    EXPECT_EQ(ChooseConsoleSequencerPort({"Midi Through:Midi Through Port-0 14:0",
                                          "USB MIDI Interface:USB MIDI Interface MIDI 1 28:0"},
                                         "  " + um24 + "  ", true),
              1);
}

TEST(MatchingRules, DeviceNameTextEndsAtNulAndHoldsAtMost31CharactersOnWindows) {
    // The length 12 is given so that the string really holds the NUL and the four characters after
    // it. Built from the literal alone it would end at the NUL, and the check would prove nothing.
    EXPECT_EQ(DeviceNameText(std::string("BCF2000\0junk", 12)), "BCF2000");
    // Called without a limit the function keeps 31 characters. Passing npos, as below, is what
    // turns the cut off.
    EXPECT_EQ(DeviceNameText(std::string(40, 'x')), std::string(31, 'x'));
    EXPECT_EQ(DeviceNameText(std::string(40, 'x'), std::string_view::npos), std::string(40, 'x'));
    EXPECT_EQ(DeviceRow(-1, "Mapper"), "(-1) Mapper");
    // An empty name still leaves the blank after the bracket, so the row text is not trimmed.
    EXPECT_EQ(DeviceRow(12, ""), "(12) ");
}

using FinderTest = MidiFixture;

TEST_F(FinderTest, SurfaceTakesTheLastMatchOfEachDirection) {
    fake.SetOutputs({"BCF2000", "Other", "BCF2000 Port 2", "bcf2000", "BCF-2000"});
    // The longer name comes first here, so index 1 shows that position decides and not the length
    // of the name.
    fake.SetInputs({"BCF2000 Port 2", "BCF2000", "Else"});
    // 9 is no index in either list, so a value that was never written would be noticed.
    int out = 9, in = 9;
    EXPECT_EQ(FindSurfacePorts(out, in), kFoundBoth);
    EXPECT_EQ(out, 2);
    EXPECT_EQ(in, 1);
    EXPECT_TRUE(Ui().Messages().empty());
}

TEST_F(FinderTest, SurfaceMissingLeavesIndicesAndOnlyAnEmptyDirectionSpeaks) {
    fake.SetOutputs({"Other"});
    fake.SetInputs({"BCF2000"});
    int out = 9, in = 9;
    // The directions are reported separately: the input is found and its index written, while the
    // output index keeps the caller's value. Callers must look at the returned flags before using
    // an index.
    EXPECT_EQ(FindSurfacePorts(out, in), kFoundIn);
    EXPECT_EQ(out, 9);
    EXPECT_EQ(in, 0);
    EXPECT_TRUE(Ui().Messages().empty());  // devices without a match give no message

    // Now both lists are empty, which is the case that speaks: one message for each direction, the
    // output first.
    fake.SetOutputs({});
    fake.SetInputs({});
    out = in = 9;
    EXPECT_EQ(FindSurfacePorts(out, in), 0);
    EXPECT_EQ(out, 9);
    EXPECT_EQ(in, 9);
    auto m = Ui().Messages();
    // This must stop the test on failure, because the lines below index both messages.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].title, "I Aint Avin it!");
    EXPECT_EQ(m[0].text,
              "I couldn't find your fucking BCF-2000 Output...\r\nIs at least one BCF-2000 "
              "connected by USB and powered on?\r\n\r\nProbably should check your connections, "
              "And check you aint popped it...");
    EXPECT_EQ(m[1].title, "I Aint Avin it!");
    // The two texts differ in more than the direction: "And check" above, "and check" here. They
    // are compared whole, so building both from one shared text would fail.
    EXPECT_EQ(m[1].text,
              "I couldn't find your fucking BCF-2000 Input...\r\nIs at least one BCF-2000 "
              "connected by USB and powered on?\r\n\r\nProbably should check your connections, "
              "and check you aint popped it...");
}

TEST_F(FinderTest, ConsoleTakesTheFirstMatchWithTheStoredNames) {
    // The stored output name ends in "1", and the port ending in "10" fits it once cut to its
    // length. Standing earlier in the list, it wins over the exact name at index 2.
    fake.SetOutputs({"Other", "Out To MIDI Yoke:  10", "Out To MIDI Yoke:  1"});
    ConsoleInName = "In From MIDI Yoke:  2  ";  // trailing spaces from a hand-edited file
    fake.SetInputs({"Else", "In From MIDI Yoke:  2", "In From MIDI Yoke:  2"});
    int out = 9, in = 9;
    EXPECT_EQ(FindConsolePorts(out, in), kFoundBoth);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(in, 1);

    // Empty names find nothing (the dialog asks), rather than the first device of each list.
    ConsoleInName = ConsoleOutName = "";
    // Both indices still hold 1 from the first search, so the checks below show that a search
    // without a match leaves them alone.
    EXPECT_EQ(FindConsolePorts(out, in), 0);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(in, 1);
    // The lists do have devices here. A message belongs to an empty list, not to a name that
    // matches nothing.
    EXPECT_TRUE(Ui().Messages().empty());
}

// No device lists are set, so both directions are empty. The messages quote the stored names,
// which the fixture provides.
TEST_F(FinderTest, ConsoleWithoutDevicesNamesTheStoredDevices) {
    int out = 9, in = 9;
    EXPECT_EQ(FindConsolePorts(out, in), 0);
    auto m = Ui().Messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].title, "Pants!");
    EXPECT_EQ(m[0].text,
              "'Out To MIDI Yoke:  1' Could not be found, ave you got a virtual MIDI driver "
              "installed?");
    EXPECT_EQ(m[1].title, "Awe fuck!");
    EXPECT_EQ(m[1].text,
              "'In From MIDI Yoke:  2' Could not be found, Ensure you have a virtual MIDI driver "
              "installed.");
    EXPECT_EQ(out, 9);
    EXPECT_EQ(in, 9);
}

using DialogTest = MidiFixture;

// Reads the window that is current, so it has to be called from a step while the dialog is open.
// An unknown control number gives an empty list, which then fails the caller's comparison instead
// of dereferencing a null pointer.
std::vector<std::string> ItemsOf(ScriptedToolkit& t, int number) {
    auto* c = t.ControlByNumber(t.CurrentWindow(), number);
    return c ? c->items : std::vector<std::string>{};
}

TEST_F(DialogTest, LayoutRowsAndPreselection) {
    fake.SetOutputs({"Out A", "Out B", "Out C"});
    fake.SetInputs({"In A", "In B"});
    bool ok_enabled = false;
    // Steps run inside SelectMidiDevices, in the order queued. This one just looks and returns an
    // empty event, so it records the state of OK before anything has been selected.
    Ui().Then([&](ScriptedToolkit& t) {
        ok_enabled = t.ControlByNumber(t.CurrentWindow(), kDialogOk)->enabled;
        return ui::Event{};
    });
    Ui().Then(ScriptedToolkit::Select(kDialogOutList, 2));
    Ui().Then(ScriptedToolkit::Click(kDialogOk));
    // The input starts at 7 to show that confirming writes both indices, even for a list where no
    // row was chosen.
    int out = 0, in = 7;
    EXPECT_EQ(SelectMidiDevices(out, in, "Title"), kDialogConfirmed);
    EXPECT_EQ(out, 1);  // row 2 shows device 1
    EXPECT_EQ(in, -1);  // no input row chosen
    EXPECT_TRUE(ok_enabled);

    auto windows = Ui().Windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].title, "Title");
    EXPECT_EQ(windows[0].style, ui::WindowStyle::Dialog);
    EXPECT_EQ(windows[0].client.w, 400);
    EXPECT_EQ(windows[0].client.h, 270);
    EXPECT_FALSE(windows[0].open);

    // The controls are read after the dialog has closed, in the order they were created. The
    // expected table follows that order, and the size check keeps the loop below within its six
    // entries.
    auto controls = Ui().ControlsOf(windows[0].handle);
    ASSERT_EQ(controls.size(), 6u);
    struct Expect {
        ScriptedToolkit::Kind kind;
        ui::Rect r;
        const char* text;
    } expect[] = {
        {ScriptedToolkit::Kind::Label, {5, 5, 190, 18}, "Output-Device:"},
        {ScriptedToolkit::Kind::Label, {205, 5, 190, 18}, "Input-Device:"},
        {ScriptedToolkit::Kind::List, {5, 23, 190, 200}, ""},
        {ScriptedToolkit::Kind::List, {205, 23, 190, 200}, ""},
        {ScriptedToolkit::Kind::Button, {5, 240, 190, 24}, "&OK"},
        {ScriptedToolkit::Kind::Button, {205, 240, 190, 24}, "&Cancel"},
    };
    for (size_t i = 0; i < controls.size(); ++i) {
        EXPECT_EQ(controls[i].kind, expect[i].kind) << i;
        EXPECT_EQ(controls[i].rect.x, expect[i].r.x) << i;
        EXPECT_EQ(controls[i].rect.y, expect[i].r.y) << i;
        EXPECT_EQ(controls[i].rect.w, expect[i].r.w) << i;
        EXPECT_EQ(controls[i].rect.h, expect[i].r.h) << i;
        EXPECT_EQ(controls[i].text, expect[i].text) << i;
    }
    EXPECT_EQ(controls[0].align, ui::LabelAlign::CentreSunken);
    // The output list starts with the mapper, so a device's row is its index plus one: "(1) Out B"
    // is row 2. The input list below has no such row, and there row and index are equal.
    EXPECT_EQ(controls[2].items, (std::vector<std::string>{"(-1) Default MIDI Output", "(0) Out A",
                                                           "(1) Out B", "(2) Out C"}));
    EXPECT_EQ(controls[3].items, (std::vector<std::string>{"(0) In A", "(1) In B"}));
}

TEST_F(DialogTest, OpensWithDeviceZeroSelectedAndMapperRowGivesMinusOne) {
    fake.SetOutputs({"Out A"});
    fake.SetInputs({"In A"});
    // -5 is neither a row nor the -1 of an empty selection, so it would remain visible if the step
    // never ran.
    int out_row = -5, in_row = -5;
    Ui().Then([&](ScriptedToolkit& t) {
        out_row = t.GetState(t.ControlByNumber(t.CurrentWindow(), kDialogOutList)->handle);
        in_row = t.GetState(t.ControlByNumber(t.CurrentWindow(), kDialogInList)->handle);
        return ui::Event{};
    });
    Ui().Then(ScriptedToolkit::Select(kDialogOutList, 0));
    Ui().Then(ScriptedToolkit::Select(kDialogInList, 0));
    Ui().Then(ScriptedToolkit::Click(kDialogOk));
    int out = 0, in = 0;
    EXPECT_EQ(SelectMidiDevices(out, in, "T"), kDialogConfirmed);
    // Device 0 sits in row 1, below the mapper row. The input list opens with nothing selected,
    // which reads as -1.
    EXPECT_EQ(out_row, 1);
    EXPECT_EQ(in_row, -1);
    EXPECT_EQ(out, kMidiMapper);
    EXPECT_EQ(in, 0);
}

TEST_F(DialogTest, NoOutputDevicesDisablesTheListAndOkWaitsForAnInputRow) {
    fake.SetInputs({"In A", "In B"});
    // Both flags start as true, the opposite of what is expected, so the step must really have
    // read the controls for the checks to pass.
    bool ok_enabled = true, out_enabled = true;
    std::vector<std::string> out_items;
    Ui().Then([&](ScriptedToolkit& t) {
        ok_enabled = t.ControlByNumber(t.CurrentWindow(), kDialogOk)->enabled;
        out_enabled = t.ControlByNumber(t.CurrentWindow(), kDialogOutList)->enabled;
        out_items = ItemsOf(t, kDialogOutList);
        return ui::Event{};
    });
    Ui().Then(ScriptedToolkit::Click(kDialogOk));  // disabled: nothing happens
    // With no output to preselect, choosing an input row is what enables OK. The same click that
    // did nothing before now ends the dialog.
    Ui().Then(ScriptedToolkit::Select(kDialogInList, 1));
    Ui().Then(ScriptedToolkit::Click(kDialogOk));
    int out = 0, in = 0;
    EXPECT_EQ(SelectMidiDevices(out, in, "T"), kDialogConfirmed);
    EXPECT_FALSE(ok_enabled);
    EXPECT_FALSE(out_enabled);
    EXPECT_EQ(out_items, std::vector<std::string>{"(No output device found!)"});
    // An output index is the row less one. Nothing is selected in the disabled list, so -1 less
    // one gives -2, which stays distinct from the mapper's -1.
    EXPECT_EQ(out, -2);
    EXPECT_EQ(in, 1);
}

TEST_F(DialogTest, CancelAndCloseBoxEndWithZeroAndWriteNothing) {
    for (auto step : {ScriptedToolkit::Click(kDialogCancel), ScriptedToolkit::CloseCurrent()}) {
        std::vector<std::string> in_items;
        bool in_enabled = true, ok_enabled = true;
        Ui().Then([&](ScriptedToolkit& t) {
            in_items = ItemsOf(t, kDialogInList);
            in_enabled = t.ControlByNumber(t.CurrentWindow(), kDialogInList)->enabled;
            ok_enabled = t.ControlByNumber(t.CurrentWindow(), kDialogOk)->enabled;
            return ui::Event{};
        });
        // With no devices at all OK is disabled and this click must do nothing. If it ended the
        // dialog, the result below would be confirmed and the cancelling step would never be
        // reached.
        Ui().Then(ScriptedToolkit::Click(kDialogOk));
        Ui().Then(step);
        int out = 4, in = 4;
        EXPECT_EQ(SelectMidiDevices(out, in, "T"), kDialogCancelled);
        EXPECT_EQ(out, 4);
        EXPECT_EQ(in, 4);
        EXPECT_EQ(in_items, std::vector<std::string>{"(No input device found!)"});
        EXPECT_FALSE(in_enabled);
        EXPECT_FALSE(ok_enabled);
        // Windows of earlier turns stay in the record, so the last entry is the dialog of this
        // turn.
        EXPECT_FALSE(Ui().Windows().back().open);
    }
}

TEST_F(DialogTest, DeviceChangeRebuildsWithinOneWaitAndDropsThatPassesEnding) {
    fake.SetOutputs({"Out A"});
    fake.SetInputs({"In A"});
    std::vector<int> waits;
    std::vector<std::string> in_items;
    int in_row = -5;
    int idle = 0;
    // Called each time the dialog waits for input, with the timeout it asked for. The counter
    // turns the calls into a script, so the order of the cases is the order of events.
    Ui().on_idle = [&](ScriptedToolkit& t, int timeout_ms) {
        waits.push_back(timeout_ms);
        switch (idle++) {
            case 0:
                return ScriptedToolkit::Select(kDialogInList, 0)(t);
            case 1:
                // OK pressed in the same pass in which a device is plugged in.
                fake.SetInputs({"In A", "In B"});
                // The click and the new device list reach the dialog together. The change has to
                // win: the dialog stays open and rebuilds its lists, which is what lets case 2 run
                // at all.
                return ScriptedToolkit::Click(kDialogOk)(t);
            case 2:
                in_items = ItemsOf(t, kDialogInList);
                in_row = t.GetState(t.ControlByNumber(t.CurrentWindow(), kDialogInList)->handle);
                return ScriptedToolkit::Click(kDialogCancel)(t);
            default:
                // Ends the dialog if it waits more often than planned, so a mistake shows as a
                // failed check and not as a test that never finishes.
                return ScriptedToolkit::CloseCurrent()(t);
        }
    };
    int out = 0, in = 5;
    EXPECT_EQ(SelectMidiDevices(out, in, "T"), kDialogCancelled);
    // Three waits of 500 ms and no more: the rebuilt list is already there at the wait right after
    // the change.
    EXPECT_EQ(waits, (std::vector<int>{500, 500, 500}));
    EXPECT_EQ(in_items, (std::vector<std::string>{"(0) In A", "(1) In B"}));
    // Row 0 was selected before the rebuild. Rows are made anew and the input selection is not
    // carried over, since a row may stand for another device afterwards.
    EXPECT_EQ(in_row, -1);
    // The dropped OK had already written both indices.
    EXPECT_EQ(out, 0);
    // The input started at 5, so this 0 comes from the row chosen before the rebuild. Cancelling
    // does not put the old value back, so a caller must go by the result code and not by whether
    // the indices changed.
    EXPECT_EQ(in, 0);
}

}  // namespace
}  // namespace surfmix::midi
