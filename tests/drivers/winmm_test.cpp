// The real winmm layer where the system has no MIDI device at all.
#include <gtest/gtest.h>

#include "core/state.h"
#include "drivers/device_platform.h"
#include "midi/discovery.h"
#include "midi/ports.h"
#include "ui/ui_script.h"

namespace surfmix::midi {
namespace {

using ui::ScriptedToolkit;

// Runs the port finders and the device dialog on the real winmm driver with no MIDI device
// present, and skips itself where one exists. The driver is installed globally first, since the
// finders, MidiInName and the dialog take none as an argument. Messages and clicks go through a
// ScriptedToolkit, whose steps are queued before the blocking dialog call.
TEST(WinmmWithoutDevices, FindersSpeakAndTheDialogCannotBeConfirmed) {
    auto driver = MakeWinmmDriver();
    SetDriver(driver.get());
    if (driver->InCount() != 0 || driver->OutCount() != 0) {
        GTEST_SKIP() << "this system has MIDI devices";
    }
    ResetSharedState();
    ResetPortState();
    ConsoleInName = "In From MIDI Yoke:  2";
    ConsoleOutName = "Out To MIDI Yoke:  1";
    ScriptedToolkit ui;
    ui::SetUi(&ui);

    // Opening fails where no device exists; names of absent devices are empty.
    MidiHandle h = 0;
    EXPECT_NE(driver->OutOpen(&h, 0), kNoError);
    EXPECT_NE(driver->InOpen(&h, 0, nullptr, 0), kNoError);
    EXPECT_EQ(MidiInName(0), "");
    EXPECT_NE(driver->ErrorText(kErrorBadDevice), "");

    // The value 5 is a marker: a finder that fails must leave both arguments as they were.
    int out = 5, in = 5;
    EXPECT_EQ(FindSurfacePorts(out, in), 0);
    EXPECT_EQ(FindConsolePorts(out, in), 0);
    EXPECT_EQ(out, 5);
    EXPECT_EQ(in, 5);
    auto m = ui.Messages();
    // An assertion rather than an expectation, because the lines below index up to m[3].
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].title, "I Aint Avin it!");
    EXPECT_EQ(m[0].text.rfind("I couldn't find your fucking BCF-2000 Output...", 0), 0u);
    EXPECT_EQ(m[1].title, "I Aint Avin it!");
    EXPECT_EQ(m[1].text.rfind("I couldn't find your fucking BCF-2000 Input...", 0), 0u);
    EXPECT_EQ(m[2].title, "Pants!");
    EXPECT_EQ(m[3].title, "Awe fuck!");

    // Starting from true makes the test fail if the scripted step never runs.
    bool ok_enabled = true, out_enabled = true, in_enabled = true;
    ui.Then([&](ScriptedToolkit& t) {
        ok_enabled = t.ControlByNumber(t.CurrentWindow(), kDialogOk)->enabled;
        out_enabled = t.ControlByNumber(t.CurrentWindow(), kDialogOutList)->enabled;
        in_enabled = t.ControlByNumber(t.CurrentWindow(), kDialogInList)->enabled;
        return ScriptedToolkit::Click(kDialogOk)(t);  // disabled: nothing happens
    });
    // With OK disabled, closing the window is what ends the dialog, hence the cancelled result.
    ui.Then(ScriptedToolkit::CloseCurrent());
    EXPECT_EQ(SelectMidiDevices(out, in, kSurfaceDialogTitle), kDialogCancelled);
    EXPECT_FALSE(ok_enabled);
    EXPECT_FALSE(out_enabled);
    EXPECT_FALSE(in_enabled);
    EXPECT_EQ(out, 5);
    SetDriver(nullptr);
}

}  // namespace
}  // namespace surfmix::midi
