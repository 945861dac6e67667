/*
 * Runs the opening and closing of the four MIDI ports against a fake driver and a scripted dialog
 * toolkit, with no hardware. A test sets the device lists, may plan a failure through the fake's
 * on_call hook, then calls OpenMidiPorts and compares the driver's call log, the messages and the
 * shared handles, names and buffer table. Those globals outlive a single opening, so tests that
 * open repeatedly reset or close in between. A failed opening leaves what it had already opened in
 * place, which is why CloseMidiPorts follows failures too.
 */
#include "midi/ports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "core/state.h"
#include "midi/discovery.h"
#include "midi_fixture.h"

namespace surfmix::midi {
namespace {

using ui::ScriptedToolkit;

using PortsTest = MidiFixture;

// Takes the list by value and appends n copies of s, so the caller must assign the result back to
// extend its own list.
std::vector<std::string> Repeat(std::vector<std::string> v, const std::string& s, int n) {
    v.insert(v.end(), n, s);
    return v;
}

// Builds the call log of a faultless opening: the surface's input and output first, then the
// console's. With 513 buffers that is 4 + 2 * 513 + 3 = 1033 entries, and a comparison with it
// pins the order as well as the number of calls.
std::vector<std::string> ExpectedOpening() {
    std::vector<std::string> v{"InOpen 0", "InStart", "OutOpen 0", "InOpen 1"};
    // Prepare and add alternate for each buffer, because the driver accepts a buffer only once its
    // header is prepared.
    for (int i = 0; i < kSysExBufferCount; ++i) {
        v.push_back("InPrepareHeader");
        v.push_back("InAddBuffer");
    }
    // The console input starts only after its last buffer is queued, so a SysEx message arriving
    // at once already finds one to fill.
    v.insert(v.end(), {"InStart", "OutOpen 1", "OutPrepareHeader"});
    return v;
}

TEST_F(PortsTest, OpensInOrderAndSetsUpBuffersAndHeaders) {
    PlugEverything();
    ASSERT_TRUE(OpenMidiPorts(MidiInProc));
    EXPECT_EQ(fake.Calls(), ExpectedOpening());
    EXPECT_TRUE(Ui().Messages().empty());
    EXPECT_TRUE(Ui().Windows().empty());

    // Device 0 is the surface and device 1 the console in both directions. Swapped handles would
    // still give a successful opening, so each is compared with the fake's own.
    EXPECT_EQ(SurfaceIn.load(), fake.InHandle(0));
    EXPECT_EQ(ConsoleMidiIn.load(), fake.InHandle(1));
    EXPECT_EQ(SurfaceOut.load(), fake.OutHandle(0));
    EXPECT_EQ(ConsoleMidiOut.load(), fake.OutHandle(1));
    EXPECT_EQ(fake.QueuedBuffers(1), static_cast<size_t>(kSysExBufferCount));
    // Only the console input gets SysEx buffers; the surface input works with short messages
    // alone.
    EXPECT_EQ(fake.QueuedBuffers(0), 0u);

    // Each header points at the data inside its own block, so a block has to stay allocated for as
    // long as the driver holds its header.
    for (SysExBlock* b : SysExInBuffers) {
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->header.lpData, b->data);
        EXPECT_EQ(b->header.dwBufferLength, 128u);
        EXPECT_EQ(b->header.dwBytesRecorded, 0u);
        EXPECT_EQ(b->header.dwUser, 0u);
    }
    EXPECT_EQ(MscOutHeader.lpData, MscOutBuffer.data());
    EXPECT_EQ(MscOutHeader.dwBufferLength, 128u);
    EXPECT_EQ(MscPrefix, (std::array<std::uint8_t, 5>{0xF0, 0x7F, 0x7F, 0x02, 0x01}));

    CloseMidiPorts();
}

// Fails the nth call of one operation.
struct FailAt {
    // Compared with the operation's bare name, without the device index that the call log adds. An
    // empty string matches no operation, so no driver call fails.
    const char* op;
    // Counted from 1 over all devices: InOpen 2 is the console's input, because the surface's
    // input was opened first.
    int nth;
};

TEST_F(PortsTest, EachOpeningStepFailsWithItsOwnMessage) {
    struct Case {
        FailAt fail;
        // Number of SysEx blocks that can be allocated before allocation fails; -1 sets no limit.
        int alloc_limit;
        const char* title;
        const char* text;
        std::vector<std::string> last_calls;  // the tail of the call log
    } cases[] = {
        {{"InOpen", 1},
         -1,
         "Now where's my hammer?",
         "Something went opening the input port from the Control Surface (eg. BCF-2000)...\r\nOr "
         "possibly the one you selected sucks.\r\n\r\nPlease try again...",
         {"InOpen 0 failed 1"}},
        {{"InStart", 1},
         -1,
         "Oops - Error!",
         "Something went wrong listening to the input port from the Control Surface (eg. "
         "BCF-2000) device...\r\nOr possibly the one you selected sucks.\r\n\r\nPlease try "
         "again...",
         {"InOpen 0", "InStart failed 1"}},
        {{"OutOpen", 1},
         -1,
         "Oops - Error!",
         "Something went opening the output port to the Control Surface (eg. BCF-2000) "
         "device...\r\nOr possibly the one you selected sucks.\r\n\r\nPlease try again...",
         {"InStart", "OutOpen 0 failed 1"}},
        {{"InOpen", 2},
         -1,
         "Oops - Error!",
         "Something went wrong opening the MSC device port, used to listen to MA...\r\nOr "
         "possibly the one you selected sucks.\r\n\r\nPlease try again...",
         {"OutOpen 0", "InOpen 1 failed 1"}},
        {{"InStart", 2},
         -1,
         "Oops - Error!",
         "Something important fucked up while trying to listen to the MSC device port...\r\nOr "
         "possibly the one you selected sucks.\r\n\r\nPlease try again...",
         {"InAddBuffer", "InStart failed 1"}},
        // An allocation failure skips the start.
        {{"", 0},
         10,
         "Oops - Error!",
         "Something important fucked up while trying to listen to the MSC device port...\r\nOr "
         "possibly the one you selected sucks.\r\n\r\nPlease try again...",
         {"InPrepareHeader", "InAddBuffer"}},
        {{"OutOpen", 2},
         -1,
         "I aint avin it!",
         "Something went wrong opening the output MIDI port, used to talk to MA...\r\nOr "
         "possibly the one you selected sucks.\r\n\r\nPlease try again...",
         {"InStart", "OutOpen 1 failed 1"}},
    };
    // Each case starts from reset ports, a fresh toolkit and an empty call log. Otherwise the
    // single message and the log's tail could come from the case before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title + std::string(" / ") + c.fail.op);
        ResetPortState();
        PlugEverything();
        SetSysExAllocationLimitForTest(c.alloc_limit);
        std::map<std::string, int> seen;
        fake.on_call = [&](const std::string& op, MidiHandle, int) -> MidiResult {
            // The count goes up only when the operation matches, thanks to the short circuit. For
            // InStart 2, the surface's start makes it 1 and passes, and the console's start makes
            // it 2 and fails.
            return op == c.fail.op && ++seen[op] == c.fail.nth ? kErrorGeneral : kNoError;
        };
        FreshUi();
        fake.ClearCalls();

        EXPECT_FALSE(OpenMidiPorts(MidiInProc));
        auto m = Ui().Messages();
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].title, c.title);
        EXPECT_EQ(m[0].text, c.text);
        auto calls = fake.Calls();
        // Guards the iterator arithmetic below, which would step before the beginning of a shorter
        // log.
        ASSERT_GE(calls.size(), c.last_calls.size());
        // Matching the tail proves that the opening stopped at the failing step and made no
        // further driver call, not even to clean up.
        EXPECT_EQ(std::vector<std::string>(calls.end() - c.last_calls.size(), calls.end()),
                  c.last_calls);
        // With a limit of 10, entries 0 to 9 were allocated and queued, and entry 10 is the first
        // left null.
        if (c.alloc_limit >= 0) {
            EXPECT_EQ(fake.QueuedBuffers(1), static_cast<size_t>(c.alloc_limit));
            EXPECT_EQ(SysExInBuffers[c.alloc_limit], nullptr);
        }

        // The hook refers to this iteration's counter and case, so it is removed before they go
        // out of scope. Removing it ahead of the close also keeps it from failing any of the
        // closing calls.
        fake.on_call = nullptr;
        SetSysExAllocationLimitForTest(-1);
        CloseMidiPorts();  // frees what this attempt queued
    }
}

// A false result does not mean that the ports are quiet: the inputs opened earlier keep queueing
// events until CloseMidiPorts is called.
TEST_F(PortsTest, WhenTheLastPortFailsBothInputsAreAlreadyReceiving) {
    PlugEverything();
    fake.on_call = [](const std::string& op, MidiHandle, int index) -> MidiResult {
        // Only device 1 is refused, so the surface output on device 0 still opens and the failure
        // falls on the last port.
        return op == "OutOpen" && index == 1 ? kErrorAllocated : kNoError;
    };
    EXPECT_FALSE(OpenMidiPorts(MidiInProc));
    std::atomic<int> delivered{0};
    // The surface port delivers to the bridge's callback, which queues an event.
    fake.InjectShortBytes(0, 0x90, 60, 127);
    fake.InjectSysEx(1, {0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x03, 0x01, 0x10, 0x40, 0xF7});
    // Deliveries have to be finished before the queue is counted, and the count itself needs
    // QueueLock because the input callback fills the same queue.
    fake.WaitIdle();
    {
        std::lock_guard<std::recursive_mutex> hold(QueueLock);
        delivered = static_cast<int>(EventQueue.size());
    }
    // One event for the note from the surface and one for the whole SysEx message from the
    // console.
    EXPECT_EQ(delivered, 2);
    fake.on_call = nullptr;
    CloseMidiPorts();
}

// Pins the complete closing sequence: 2 calls, two passes of 513 unprepares, the console's InClose
// and 5 calls for the other ports, 1034 in all. Freeing a block before the driver has given it
// back would leave the driver writing into released memory.
TEST_F(PortsTest, ClosingUnpreparesBuffersWhileOpenAndFreesThemAfterTheClose) {
    PlugEverything();
    ASSERT_TRUE(OpenMidiPorts(MidiInProc));
    fake.ClearCalls();
    EXPECT_EQ(CloseMidiPorts(), 0);
    std::vector<std::string> expected{"InStop", "InReset"};
    // Every queued buffer comes back empty and is unprepared, never added back.
    expected = Repeat(expected, "InUnprepareHeader", kSysExBufferCount);
    // Then the release's own unprepare of each, while the port still takes the call.
    expected = Repeat(expected, "InUnprepareHeader", kSysExBufferCount);
    expected.push_back("InClose");
    // The surface input has no buffers, so its stop, reset and close follow one another directly;
    // both outputs come last.
    expected.insert(expected.end(), {"InStop", "InReset", "InClose", "OutClose", "OutClose"});
    EXPECT_EQ(fake.Calls(), expected);
    EXPECT_FALSE(fake.IsInOpen(0));
    EXPECT_FALSE(fake.IsInOpen(1));
    EXPECT_FALSE(fake.IsOutOpen(0));
    EXPECT_FALSE(fake.IsOutOpen(1));
    EXPECT_TRUE(Ui().Messages().empty());  // closing reports nothing
}

TEST_F(PortsTest, ReleasePassesEmptyEntriesAndClosingGoesOnPastFailures) {
    PlugEverything();
    ASSERT_TRUE(OpenMidiPorts(MidiInProc));
    // A failing reset leaves the buffers with the driver: they must not be freed under it.
    fake.on_call = [](const std::string& op, MidiHandle, int) -> MidiResult {
        return op == "InReset" || op == "InStop" ? kErrorGeneral : kNoError;
    };
    fake.ClearCalls();
    CloseMidiPorts();
    auto calls = fake.Calls();
    // A failed reset returns no buffer through the callback, so only the release's own pass is
    // logged: 513 unprepares instead of the 1026 of a normal close.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "InUnprepareHeader"), kSysExBufferCount);
    // The failure on the input side must not keep the outputs from being closed.
    EXPECT_EQ(calls.back(), "OutClose");
    EXPECT_TRUE(fake.IsInOpen(1));  // still holds its 513 buffers
    EXPECT_EQ(fake.QueuedBuffers(1), static_cast<size_t>(kSysExBufferCount));

    // Once the driver lets go of them they can be freed.
    fake.on_call = nullptr;
    // This works only because the first close kept the console's handle and its buffer table; had
    // it dropped them, nothing could reach the port any more.
    CloseMidiPorts();
    EXPECT_FALSE(fake.IsInOpen(1));

    // Empty entries go to the unprepare call as well and are not freed.
    ResetPortState();
    fake.ClearCalls();
    UnprepareSysExBuffers();
    // The result is 1 although no entry held a block, so it does not tell a caller that something
    // was freed.
    EXPECT_EQ(ReleaseSysExBuffers(), 1);
    calls = fake.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "InUnprepareHeader"), kSysExBufferCount);
}

// Turns a driver result into 0 or 1. The code 0xFFFFFFFF would be negative as a signed number, so
// a check for values above zero in a signed type would miss it.
TEST(CheckMidiResultTest, ZeroIsSuccessEveryOtherCodeIsFailure) {
    EXPECT_EQ(CheckMidiResult("midiInAddBuffer", 0), 0);
    for (MidiResult code : {1u, 2u, 7u, 11u, 64u, 65u, 67u, 0xFFFFFFFFu}) {
        EXPECT_EQ(CheckMidiResult("MA_midiInStop", code), 1) << code;
        // The operation's name may be null, even for a failing code.
        EXPECT_EQ(CheckMidiResult(nullptr, code), 1) << code;
    }
}

using ChooseTest = MidiFixture;

// The names are stored before the ports are opened, so the operator's choice survives a port that
// refuses to open.
TEST_F(ChooseTest, ConsoleDialogStoresTheChosenNamesEvenWhenOpeningFails) {
    fake.SetInputs({"BCF2000", "Virtual In"});
    fake.SetOutputs({"BCF2000", "Virtual Out"});
    // The output list begins with the default output, so row 2 is device 1. The input list has no
    // such row, and its row 1 is device 1.
    Ui().Then(ScriptedToolkit::Select(kDialogOutList, 2));
    Ui().Then(ScriptedToolkit::Select(kDialogInList, 1));
    Ui().Then(ScriptedToolkit::Click(kDialogOk));
    fake.on_call = [](const std::string& op, MidiHandle, int index) -> MidiResult {
        return op == "InOpen" && index == 1 ? kErrorGeneral : kNoError;
    };
    EXPECT_FALSE(OpenMidiPorts(MidiInProc));
    // One window only: the surface was found by name, and just the console needed asking.
    ASSERT_EQ(Ui().Windows().size(), 1u);
    EXPECT_EQ(Ui().Windows()[0].title, kConsoleDialogTitle);
    EXPECT_EQ(ConsoleInName, "Virtual In");
    EXPECT_EQ(ConsoleOutName, "Virtual Out");
    std::string file = SettingsText();
    EXPECT_NE(file.find("MSC_IN_DEV = Virtual In\r\n"), std::string::npos) << file;
    EXPECT_NE(file.find("MSC_OUT_DEV = Virtual Out\r\n"), std::string::npos) << file;
    EXPECT_EQ(MessageTitles(), std::vector<std::string>{"Oops - Error!"});
    fake.on_call = nullptr;
    CloseMidiPorts();
}

// The console over the network: its dialog offers the network as a device of each list, the
// choice is stored in the settings' form, and no MIDI port is opened for it.
TEST_F(ChooseTest, TheConsoleDialogOffersTheNetworkInBothListsAndOpensNoMidiPortForIt) {
    fake.SetInputs({"BCF2000", "Virtual In"});
    fake.SetOutputs({"BCF2000", "Virtual Out"});
    std::vector<std::string> out_items, in_items;
    // This step reads the lists while the dialog is open and returns an empty event, so the dialog
    // stays up for the selections that follow.
    Ui().Then([&](ScriptedToolkit& t) {
        out_items = t.ControlByNumber(t.CurrentWindow(), kDialogOutList)->items;
        in_items = t.ControlByNumber(t.CurrentWindow(), kDialogInList)->items;
        return ui::Event{};
    });
    // The network is the last row of each list: row 3 after the default output and two devices,
    // row 2 after the two inputs.
    Ui().Then(ScriptedToolkit::Select(kDialogOutList, 3));
    Ui().Then(ScriptedToolkit::Select(kDialogInList, 2));
    Ui().Then(ScriptedToolkit::Click(kDialogOk));
    ASSERT_TRUE(OpenMidiPorts(MidiInProc));
    EXPECT_EQ(out_items,
              (std::vector<std::string>{"(-1) Default MIDI Output", "(0) BCF2000",
                                        "(1) Virtual Out", "MSC over Ethernet, port 6004"}));
    EXPECT_EQ(in_items, (std::vector<std::string>{"(0) BCF2000", "(1) Virtual In",
                                                  "MSC over Ethernet, port 6005"}));
    EXPECT_EQ(ConsoleOutName, "MSC over Ethernet, port 6004");
    EXPECT_EQ(ConsoleInName, "MSC over Ethernet, port 6005");
    const std::string file = SettingsText();
    EXPECT_NE(file.find("MSC_IN_DEV = MSC over Ethernet, port 6005\r\n"), std::string::npos);
    EXPECT_NE(file.find("MSC_OUT_DEV = MSC over Ethernet, port 6004\r\n"), std::string::npos);
    // A zero handle means that no MIDI port is open for the console. The call log below agrees:
    // only the surface's three calls, and no SysEx buffers prepared.
    EXPECT_EQ(ConsoleMidiIn.load(), 0u);
    EXPECT_EQ(ConsoleMidiOut.load(), 0u);
    EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"InOpen 0", "InStart", "OutOpen 0"}));
    EXPECT_TRUE(Ui().Messages().empty());
    CloseMidiPorts();
}

// Stored, the network needs no device at all: no message of a missing virtual MIDI driver, no
// dialog. Half of it on the network and the other half missing: the dialog keeps the stored
// port on the network's row, preselected.
TEST_F(ChooseTest, StoredNetworkNamesNeedNoDeviceAndKeepTheirPortInTheDialog) {
    ConsoleOutName = "MSC over Ethernet, port 7000";
    ConsoleInName = "MSC over Ethernet, port 7001";
    fake.SetInputs({"BCF2000"});
    fake.SetOutputs({"BCF2000"});
    ASSERT_TRUE(OpenMidiPorts(MidiInProc));
    EXPECT_TRUE(Ui().Messages().empty());
    EXPECT_TRUE(Ui().Windows().empty());
    // The network is marked by a special index in place of a device number, in both directions.
    EXPECT_EQ(ConsoleOutIndex, kNetworkDevice);
    EXPECT_EQ(ConsoleInIndex, kNetworkDevice);
    CloseMidiPorts();

    // Only the input name changes here. The output still holds the network name with port 7000,
    // which the dialog has to show instead of the default port 6004.
    ConsoleInName = "Gone In";
    fake.SetInputs({"BCF2000", "Other In"});
    // No list row can be -5, so the check below also fails if the scripted step never ran.
    int out_row = -5;
    std::vector<std::string> out_items;
    Ui().Then([&](ScriptedToolkit& t) {
        auto* list = t.ControlByNumber(t.CurrentWindow(), kDialogOutList);
        out_row = t.GetState(list->handle);
        out_items = list->items;
        return ui::Event{};
    });
    Ui().Then(ScriptedToolkit::Select(kDialogInList, 1));
    Ui().Then(ScriptedToolkit::Click(kDialogOk));
    ASSERT_TRUE(OpenMidiPorts(MidiInProc));
    ASSERT_EQ(out_items.size(), 3u);
    EXPECT_EQ(out_items[2], "MSC over Ethernet, port 7000");
    // Row 0 is the default output, row 1 the BCF2000 and row 2 the network.
    EXPECT_EQ(out_row, 2);
    EXPECT_EQ(ConsoleOutName, "MSC over Ethernet, port 7000");
    EXPECT_EQ(ConsoleInName, "Other In");
    // The two directions are independent: the input is a MIDI device while the output stays on the
    // network.
    EXPECT_EQ(ConsoleMidiIn.load(), fake.InHandle(1));
    CloseMidiPorts();
}

TEST_F(ChooseTest, EmptyConsoleNamesAskInTheDialogInsteadOfTakingTheSurface) {
    // An empty name has to count as no choice. If it matched the first device, the console would
    // take the surface's BCF2000 and no dialog would appear.
    ConsoleInName = ConsoleOutName = "";
    fake.SetInputs({"BCF2000", "Virtual In"});
    fake.SetOutputs({"BCF2000", "Virtual Out"});
    Ui().Then(ScriptedToolkit::Select(kDialogOutList, 2));
    Ui().Then(ScriptedToolkit::Select(kDialogInList, 1));
    Ui().Then(ScriptedToolkit::Click(kDialogOk));
    EXPECT_TRUE(OpenMidiPorts(MidiInProc));
    ASSERT_EQ(Ui().Windows().size(), 1u);
    EXPECT_EQ(Ui().Windows()[0].title, kConsoleDialogTitle);
    EXPECT_EQ(ConsoleMidiOut.load(), fake.OutHandle(1));
    EXPECT_EQ(ConsoleOutName, "Virtual Out");
    CloseMidiPorts();
}

// Without devices the surface's dialog comes first; with the surface present only the console's is
// left to cancel. Either way the opening ends before any driver call, and nothing is written to
// the settings.
TEST_F(ChooseTest, CancelledDialogsEndTheOpeningWithTheirMessage) {
    struct Case {
        std::vector<std::string> inputs, outputs;
        const char* dialog;
        const char* text;
    } cases[] = {
        {{},
         {},
         kSurfaceDialogTitle,
         "You must select Control Surface input and output ports.\r\nOr maybe the ones you "
         "selected suck.\r\n\r\n"},
        {{"BCF2000"},
         {"BCF2000"},
         kConsoleDialogTitle,
         "You must select MIDI devices, preferably the ones which you are talking to and "
         "listening to MA2 with.\r\n\r\n"},
    };
    for (const auto& c : cases) {
        FreshUi();
        fake.SetInputs(c.inputs);
        fake.SetOutputs(c.outputs);
        fake.ClearCalls();
        Ui().Then(ScriptedToolkit::Click(kDialogCancel));
        EXPECT_FALSE(OpenMidiPorts(MidiInProc));
        ASSERT_EQ(Ui().Windows().size(), 1u);
        EXPECT_EQ(Ui().Windows()[0].title, c.dialog);
        auto m = Ui().Messages();
        // Other messages may come before the one about the cancelled dialog, so only the last is
        // compared.
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m.back().title, "Duh - Error!");
        EXPECT_EQ(m.back().text, c.text);
        EXPECT_TRUE(fake.Calls().empty());  // nothing opened
        EXPECT_TRUE(SettingsText().empty());
    }
}

TEST_F(ChooseTest, HalfFoundSurfaceGoesToTheDialogAndIncompleteChoicesFailToOpen) {
    // Only the surface's output is found; the operator confirms with an output row only.
    fake.SetInputs({"Keyboard", "In From MIDI Yoke:  2"});
    fake.SetOutputs({"Synth", "BCF2000", "Out To MIDI Yoke:  1"});
    int dialog_out_row = -5;
    Ui().Then([&](ScriptedToolkit& t) {
        dialog_out_row = t.GetState(t.ControlByNumber(t.CurrentWindow(), kDialogOutList)->handle);
        // A scripted step is itself callable, so this one reads the preselected row and then
        // presses OK in the same turn.
        return ScriptedToolkit::Click(kDialogOk)(t);
    });
    EXPECT_FALSE(OpenMidiPorts(MidiInProc));
    // Device 1 sits on row 2, since the default output takes row 0.
    EXPECT_EQ(dialog_out_row, 2);  // the found output stays preselected
    EXPECT_EQ(SurfaceOutIndex, 1);
    // With no input row selected, the index is -1 and goes to the driver unchanged.
    EXPECT_EQ(SurfaceInIndex, -1);
    EXPECT_EQ(fake.Calls(), std::vector<std::string>{"InOpen -1"});  // refused by the driver
    EXPECT_EQ(MessageTitles(), std::vector<std::string>{"Now where's my hammer?"});

    // No output row: -2 fails the surface output; the mapper row opens the mapper.
    for (int row : {-1, 0}) {
        // An output row becomes a device index by subtracting 1: no selection, -1, gives -2, and
        // row 0 gives -1, the mapper.
        ResetPortState();
        FreshUi();
        fake.ClearCalls();
        fake.SetOutputs({"Synth", "Out To MIDI Yoke:  1"});
        fake.SetInputs({"BCF2000", "In From MIDI Yoke:  2"});
        Ui().Then([row](ScriptedToolkit& t) {
            // The state is written directly so that -1, no selection, can be set as well as a real
            // row.
            t.ControlByNumber(t.CurrentWindow(), kDialogOutList)->state = row;
            t.ControlByNumber(t.CurrentWindow(), kDialogInList)->state = 0;
            return ui::Event{};
        });
        Ui().Then(ScriptedToolkit::Click(kDialogOk));
        bool opened = OpenMidiPorts(MidiInProc);
        auto calls = fake.Calls();
        // Entry 2 is the surface's OutOpen, after its InOpen and InStart, so the log needs at
        // least three entries.
        ASSERT_GE(calls.size(), 3u);
        if (row < 0) {
            EXPECT_FALSE(opened);
            EXPECT_EQ(calls[2], "OutOpen -2");
            EXPECT_EQ(MessageTitles(), std::vector<std::string>{"Oops - Error!"});
        } else {
            EXPECT_TRUE(opened);
            EXPECT_EQ(calls[2], "OutOpen -1");
        }
        CloseMidiPorts();
    }
}

}  // namespace
}  // namespace surfmix::midi
