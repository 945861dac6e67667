// Devices leaving and coming back while the four ports are open, over the fake driver and the
// real input callback: what is closed, what is opened again, and what still works meanwhile.
#include "midi/device_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "core/clock.h"
#include "core/trace.h"
#include "midi/discovery.h"
#include "midi_fixture.h"

namespace surfmix::midi {
namespace {

std::atomic<int> g_surface_back{0};
void CountSurfaceBack() {
    ++g_surface_back;
}

std::atomic<std::uint32_t> g_now{0};
std::uint32_t Now() {
    return g_now.load();
}

const std::vector<std::string> kIns = {"BCF2000", "In From MIDI Yoke:  2"};
const std::vector<std::string> kOuts = {"BCF2000", "Out To MIDI Yoke:  1"};

class DeviceWatchTest : public MidiFixture {
  protected:
    void SetUp() override {
        MidiFixture::SetUp();
        g_surface_back = 0;
        g_now = 5000;
        SetTickSource(&Now);
        // The driver's thread may trace too.
        SetTraceSink([this](const std::string& line) {
            if (line.rfind("MIDI: ", 0) == 0 && line.find('(') != std::string::npos) {
                std::lock_guard<std::mutex> hold(trace_mutex_);
                trace_.push_back(line);
            }
        });
        PlugEverything();
        ASSERT_TRUE(OpenMidiPorts(MidiInProc));
        fake.TakeDeviceNews();  // the opening itself is no news
        fake.ClearCalls();
    }

    void TearDown() override {
        fake.on_call = nullptr;
        CloseMidiPorts();
        SetTraceSink(nullptr);
        SetTickSource(nullptr);
        MidiFixture::TearDown();
    }

    void Watch() { WatchMidiDevices(QueueLock, &CountSurfaceBack); }

    // How many records the input callback posted for input injected on that device.
    size_t PostedFor(int in_device, std::vector<std::uint32_t> messages) {
        ResetEventQueue();
        for (std::uint32_t m : messages)
            fake.InjectShort(in_device, m);
        fake.WaitIdle();
        std::lock_guard<std::recursive_mutex> hold(QueueLock);
        return EventQueue.size();
    }
    size_t SurfaceMovePosted(int in_device) {
        // NRPN 99, 98, 6, 38 for fader 3.
        return PostedFor(in_device, {0x0063B0, 0x0362B0, 0x4006B0, 0x0026B0});
    }
    size_t ConsoleNotePosted(int in_device) { return PostedFor(in_device, {0x7F3C90}); }

    std::vector<std::string> TakeTrace() {
        std::lock_guard<std::mutex> hold(trace_mutex_);
        return std::exchange(trace_, {});
    }

    std::mutex trace_mutex_;
    std::vector<std::string> trace_;
};

TEST_F(DeviceWatchTest, TheSurfaceUnpluggedIsClosedAndPluggedInElsewhereIsOpenedByNameAndRestored) {
    fake.SetInputs({"In From MIDI Yoke:  2"});
    fake.SetOutputs({"Out To MIDI Yoke:  1"});
    Watch();
    EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"InStop", "InReset", "InClose", "OutClose"}));
    EXPECT_EQ(SurfaceIn.load(), 0u);
    EXPECT_EQ(SurfaceOut.load(), 0u);
    EXPECT_EQ(TakeTrace(), (std::vector<std::string>{"MIDI: surface in lost (BCF2000)",
                                                     "MIDI: surface out lost (BCF2000)"}));
    // The console's ports go on, at their new indices.
    EXPECT_EQ(ConsoleNotePosted(0), 1u);
    fake.ClearSent();
    EXPECT_EQ(Driver().OutShortMsg(ConsoleMidiOut.load(), 0x7F3C90), kNoError);
    EXPECT_EQ(fake.SentTo(0).size(), 1u);
    // Nothing changed, nothing done.
    fake.ClearCalls();
    Watch();
    EXPECT_TRUE(fake.Calls().empty());

    // Back, listed after the console's devices.
    fake.SetInputs({"In From MIDI Yoke:  2", "BCF2000"});
    fake.SetOutputs({"Out To MIDI Yoke:  1", "BCF2000"});
    Watch();
    EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"InOpen 1", "InStart", "OutOpen 1"}));
    EXPECT_EQ(SurfaceIn.load(), fake.InHandle(1));
    EXPECT_EQ(SurfaceOut.load(), fake.OutHandle(1));
    EXPECT_EQ(SurfaceInIndex, 1);
    EXPECT_EQ(SurfaceOutIndex, 1);
    EXPECT_EQ(g_surface_back.load(), 1);
    EXPECT_EQ(TakeTrace(), (std::vector<std::string>{"MIDI: surface in back (BCF2000)",
                                                     "MIDI: surface out back (BCF2000)"}));
    EXPECT_EQ(SurfaceMovePosted(1), 1u);
    EXPECT_EQ(ConsoleNotePosted(0), 1u);
}

TEST_F(DeviceWatchTest, TheConsoleInputComesBackWithItsBuffersQueuedAgainAndNoSurfaceRestore) {
    fake.SetInputs({"BCF2000"});
    Watch();
    EXPECT_EQ(ConsoleMidiIn.load(), 0u);
    // Every buffer came back through the callback and was freed after the close.
    for (SysExBlock* b : SysExInBuffers)
        EXPECT_EQ(b, nullptr);
    EXPECT_EQ(SurfaceMovePosted(0), 1u);

    fake.SetInputs({"BCF2000", "In From MIDI Yoke:  2"});
    Watch();
    ASSERT_NE(ConsoleMidiIn.load(), 0u);
    EXPECT_EQ(fake.QueuedBuffers(1), static_cast<size_t>(kSysExBufferCount));
    // A console level arrives as SysEx in those buffers again.
    ResetEventQueue();
    fake.InjectSysEx(1, {0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x03, 0x01, 0x00, 0x40, 0xF7});
    fake.WaitIdle();
    {
        std::lock_guard<std::recursive_mutex> hold(QueueLock);
        EXPECT_FALSE(EventQueue.empty());
    }
    EXPECT_EQ(fake.QueuedBuffers(1), static_cast<size_t>(kSysExBufferCount));
    EXPECT_EQ(g_surface_back.load(), 0);
    EXPECT_EQ(TakeTrace(),
              (std::vector<std::string>{"MIDI: console in lost (In From MIDI Yoke:  2)",
                                        "MIDI: console in back (In From MIDI Yoke:  2)"}));
}

// A surface's two ports may come back in either order (separate devices, or one pass finding
// only one of them): its motors are sent their levels once both are back, never to one alone.
TEST_F(DeviceWatchTest, TheSurfaceIsRestoredOnceBothItsPortsAreBackWhicheverCameFirst) {
    struct Case {
        const char* name;
        bool input_first;
    };
    for (const Case c : {Case{"input first", true}, Case{"output first", false}}) {
        SCOPED_TRACE(c.name);
        g_surface_back = 0;
        fake.SetInputs({"In From MIDI Yoke:  2"});
        fake.SetOutputs({"Out To MIDI Yoke:  1"});
        Watch();
        ASSERT_EQ(SurfaceIn.load(), 0u);
        ASSERT_EQ(SurfaceOut.load(), 0u);
        if (c.input_first) {
            fake.SetInputs({"In From MIDI Yoke:  2", "BCF2000"});
        } else {
            fake.SetOutputs({"Out To MIDI Yoke:  1", "BCF2000"});
        }
        Watch();
        EXPECT_NE(c.input_first ? SurfaceIn.load() : SurfaceOut.load(), 0u);
        EXPECT_EQ(g_surface_back.load(), 0) << "restored with one port of the surface missing";
        fake.SetInputs({"In From MIDI Yoke:  2", "BCF2000"});
        fake.SetOutputs({"Out To MIDI Yoke:  1", "BCF2000"});
        Watch();
        EXPECT_NE(SurfaceIn.load(), 0u);
        EXPECT_NE(SurfaceOut.load(), 0u);
        EXPECT_EQ(g_surface_back.load(), 1);
        Watch();  // once per return
        EXPECT_EQ(g_surface_back.load(), 1);
        TakeTrace();
    }
}

// A driver that checks its callers (the test driver under Wine does) reports a close of a port
// that is not open as a misuse.
TEST_F(DeviceWatchTest, ShutdownClosesOnlyThePortsStillOpen) {
    fake.SetInputs({"BCF2000"});
    Watch();
    fake.ClearCalls();
    CloseMidiPorts();
    EXPECT_EQ(fake.Calls(),
              (std::vector<std::string>{"InStop", "InReset", "InClose", "OutClose", "OutClose"}));
}

// Gone and back between two looks: the names are as before, but the old port is dead.
TEST_F(DeviceWatchTest, ADeviceThatLeftAndCameBackBetweenTwoLooksIsOpenedAgain) {
    const MidiHandle old_out = SurfaceOut.load();
    fake.SetOutputs({"Out To MIDI Yoke:  1"});
    fake.SetOutputs(kOuts);
    EXPECT_NE(Driver().OutShortMsg(old_out, 0x0003BF), kNoError);
    Watch();
    EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"OutClose", "OutOpen 0"}));
    EXPECT_EQ(g_surface_back.load(), 1);
    fake.ClearSent();
    EXPECT_EQ(Driver().OutShortMsg(SurfaceOut.load(), 0x0003BF), kNoError);
    EXPECT_EQ(fake.SentTo(0).size(), 1u);
    EXPECT_EQ(TakeTrace(), (std::vector<std::string>{"MIDI: surface out lost (BCF2000)",
                                                     "MIDI: surface out back (BCF2000)"}));
}

TEST_F(DeviceWatchTest, ALayerThatIsNotToldIsLookedAtOnceASecond) {
    fake.tells_changes = false;
    fake.SetInputs({"In From MIDI Yoke:  2"});
    g_now += kDeviceLookIntervalMs - 1;
    Watch();
    EXPECT_NE(SurfaceIn.load(), 0u) << "looked again within the second";
    g_now += 1;
    Watch();
    EXPECT_EQ(SurfaceIn.load(), 0u);
}

TEST_F(DeviceWatchTest, OutputsWaitWhileTheSenderHoldsItsLock) {
    std::atomic<bool> held{false}, release{false};
    std::thread sender([&] {
        std::lock_guard<std::recursive_mutex> hold(QueueLock);
        held = true;
        while (!release)
            std::this_thread::yield();
    });
    while (!held)
        std::this_thread::yield();
    fake.SetInputs({"In From MIDI Yoke:  2"});
    fake.SetOutputs({"Out To MIDI Yoke:  1"});
    Watch();
    EXPECT_EQ(SurfaceIn.load(), 0u);  // the input does not wait for it
    EXPECT_NE(SurfaceOut.load(), 0u);
    release = true;
    sender.join();
    Watch();  // the next pass, with no news of its own
    EXPECT_EQ(SurfaceOut.load(), 0u);
}

TEST_F(DeviceWatchTest, ADeviceThatWillNotOpenAgainIsTracedOnceAndTriedAgainLater) {
    fake.SetOutputs({"Out To MIDI Yoke:  1"});
    Watch();
    TakeTrace();
    bool refuse = true;
    fake.on_call = [&](const std::string& op, MidiHandle, int) {
        return refuse && op == "OutOpen" ? kErrorAllocated : kNoError;
    };
    fake.SetOutputs(kOuts);
    fake.ClearCalls();
    Watch();
    Watch();  // once more at the next pass: a device may take a moment to accept
    Watch();  // then only once a second
    EXPECT_EQ(fake.Calls(), std::vector<std::string>(2, "OutOpen 0 failed 4"));
    EXPECT_EQ(SurfaceOut.load(), 0u);
    g_now += kDeviceLookIntervalMs;
    Watch();
    EXPECT_EQ(fake.Calls().size(), 3u);
    refuse = false;
    g_now += kDeviceLookIntervalMs;
    Watch();
    EXPECT_NE(SurfaceOut.load(), 0u);
    EXPECT_EQ(g_surface_back.load(), 1);
    EXPECT_EQ(TakeTrace(), (std::vector<std::string>{
                               "MIDI: surface out listed again but would not open (BCF2000)",
                               "MIDI: surface out back (BCF2000)"}));
}

// A device leaving while the names are read: the count is taken before, the names after, and
// the console's input, which never left, is missing from what was read.
class ListMovingWhileRead : public FakeMidiDriver {
  public:
    std::function<void(int)> before_in_name;
    std::string InName(int index) override {
        if (before_in_name) before_in_name(index);
        return FakeMidiDriver::InName(index);
    }
};
using MixedListTest = MidiFixture;

TEST_F(MixedListTest, APortIsNotLostOverAListReadWhileADeviceLeft) {
    ListMovingWhileRead driver;
    SetDriver(&driver);
    driver.SetInputs(kIns);
    driver.SetOutputs(kOuts);
    ASSERT_TRUE(OpenMidiPorts(MidiInProc));
    const MidiHandle console_in = ConsoleMidiIn.load();
    bool leave = false;
    driver.before_in_name = [&](int index) {
        if (leave && index == 1) {
            leave = false;
            driver.SetInputs({"In From MIDI Yoke:  2"});
        }
    };
    leave = true;
    WatchMidiDevices(QueueLock, nullptr);
    WatchMidiDevices(QueueLock, nullptr);
    EXPECT_EQ(ConsoleMidiIn.load(), console_in);
    EXPECT_EQ(SurfaceIn.load(), 0u);
    driver.before_in_name = nullptr;
    CloseMidiPorts();
}

// A start with nobody to choose devices: no dialog, no message; each port opened once its device
// is listed by the finders' rules, even from a layer that says nothing of arrivals.
class AwaitedPortsTest : public MidiFixture {
  protected:
    void SetUp() override {
        MidiFixture::SetUp();
        g_surface_back = 0;
        g_now = 5000;
        SetTickSource(&Now);
        SetTraceSink([this](const std::string& line) {
            if (line.rfind("MIDI: ", 0) == 0) trace_.push_back(line);
        });
    }
    void TearDown() override {
        CloseMidiPorts();
        SetTraceSink(nullptr);
        SetTickSource(nullptr);
        MidiFixture::TearDown();
    }
    void WatchAfter(std::uint32_t ms) {
        g_now += ms;
        WatchMidiDevices(QueueLock, &CountSurfaceBack);
    }
    std::vector<std::string> trace_;
};

TEST_F(AwaitedPortsTest, EachPortOpensWhenItsDeviceIsListedWithoutADialog) {
    // The console's input only; "In From MIDI Yoke:  2 " with its padding stored still matches.
    ConsoleInName = "In From MIDI Yoke:  2 ";
    fake.tells_changes = true;  // a layer that tells, but (below) is told nothing
    fake.SetInputs({"Some Synth", "In From MIDI Yoke:  2"});
    fake.SetOutputs({"Some Synth"});
    const auto missing = OpenMidiPortsWhenListed(MidiInProc, QueueLock);
    EXPECT_EQ(missing, (std::vector<PortRole>{PortRole::kSurfaceIn, PortRole::kSurfaceOut,
                                              PortRole::kConsoleOut}));
    EXPECT_EQ(ConsoleMidiIn.load(), fake.InHandle(1));
    EXPECT_EQ(SurfaceIn.load(), 0u);
    EXPECT_TRUE(Ui().Messages().empty()) << "nobody is there to read a message";
    EXPECT_TRUE(Ui().Windows().empty()) << "nobody is there to choose in a dialog";
    EXPECT_EQ(trace_, (std::vector<std::string>{"MIDI: console in found (In From MIDI Yoke:  2)"}));
    EXPECT_EQ(AwaitedDevice(PortRole::kSurfaceOut), "a device named BCF2000...");
    EXPECT_EQ(AwaitedDevice(PortRole::kConsoleOut), "'Out To MIDI Yoke:  1'");

    // They arrive, and the layer says nothing of it: looked for within a second all the same.
    fake.SetInputs({"Some Synth", "In From MIDI Yoke:  2", "BCF2000"});
    fake.SetOutputs({"Out To MIDI Yoke:  10", "Some Synth", "BCF2000", "Out To MIDI Yoke:  1"});
    fake.TakeDeviceNews();
    trace_.clear();
    WatchAfter(kDeviceLookIntervalMs - 1);
    EXPECT_EQ(SurfaceIn.load(), 0u);
    WatchAfter(1);
    EXPECT_EQ(SurfaceIn.load(), fake.InHandle(2));
    EXPECT_EQ(SurfaceOut.load(), fake.OutHandle(2));
    // The first device the stored name begins, as at any start.
    EXPECT_EQ(ConsoleMidiOut.load(), fake.OutHandle(0));
    EXPECT_EQ(g_surface_back.load(), 1) << "the surface gets its motor faders";
    EXPECT_EQ(trace_, (std::vector<std::string>{
                          "MIDI: surface in found (BCF2000)", "MIDI: surface out found (BCF2000)",
                          "MIDI: console out found (Out To MIDI Yoke:  10)"}));

    // From then on watched like any port: lost and back under its own name.
    fake.SetInputs({"Some Synth", "In From MIDI Yoke:  2"});
    trace_.clear();
    WatchAfter(50);
    EXPECT_EQ(SurfaceIn.load(), 0u);
    fake.SetInputs({"BCF2000", "Some Synth", "In From MIDI Yoke:  2"});
    WatchAfter(50);
    EXPECT_EQ(SurfaceIn.load(), fake.InHandle(0));
    EXPECT_EQ(trace_, (std::vector<std::string>{"MIDI: surface in lost (BCF2000)",
                                                "MIDI: surface in back (BCF2000)"}));
    // Nothing awaited any more: a layer that tells nothing is not looked at within the second.
    fake.SetInputs({"Some Synth", "In From MIDI Yoke:  2"});
    fake.TakeDeviceNews();
    WatchAfter(kDeviceLookIntervalMs);
    EXPECT_NE(SurfaceIn.load(), 0u);
}

// Without a display the network's console ports wait for no device and are never watched.
TEST_F(AwaitedPortsTest, ConsolePortsOnTheNetworkAreNeitherAwaitedNorWatched) {
    ConsoleInName = "MSC over Ethernet, port 6005";
    ConsoleOutName = "MSC over Ethernet, port 6004";
    fake.SetInputs({"BCF2000"});
    fake.SetOutputs({"BCF2000"});
    EXPECT_TRUE(OpenMidiPortsWhenListed(MidiInProc, QueueLock).empty());
    EXPECT_EQ(ConsoleMidiIn.load(), 0u);
    EXPECT_EQ(ConsoleMidiOut.load(), 0u);
    fake.SetInputs({"BCF2000", "MSC over Ethernet, port 6005"});
    fake.SetOutputs({"BCF2000", "MSC over Ethernet, port 6004"});
    WatchAfter(kDeviceLookIntervalMs);
    EXPECT_EQ(ConsoleMidiIn.load(), 0u);
    EXPECT_EQ(ConsoleMidiOut.load(), 0u);
    EXPECT_EQ(trace_, (std::vector<std::string>{"MIDI: surface in found (BCF2000)",
                                                "MIDI: surface out found (BCF2000)"}));
}

// An empty console name is awaited, never taken to mean the first listed port (the surface's).
TEST_F(AwaitedPortsTest, AnEmptyConsoleNameIsAwaitedAndTheWaitingLineSaysSo) {
    ConsoleInName = "";
    ConsoleOutName = " ";
    fake.SetInputs({"Some Synth", "BCF2000"});
    fake.SetOutputs({"Some Synth", "BCF2000"});
    EXPECT_EQ(OpenMidiPortsWhenListed(MidiInProc, QueueLock),
              (std::vector<PortRole>{PortRole::kConsoleIn, PortRole::kConsoleOut}));
    WatchAfter(kDeviceLookIntervalMs);
    EXPECT_EQ(ConsoleMidiIn.load(), 0u);
    EXPECT_EQ(ConsoleMidiOut.load(), 0u);
    EXPECT_EQ(SurfaceOut.load(), fake.OutHandle(1));
    EXPECT_EQ(AwaitedDevice(PortRole::kConsoleIn),
              "a device named by MSC_IN_DEV, which is empty in Surfmix.ini");
    EXPECT_EQ(AwaitedDevice(PortRole::kConsoleOut),
              "a device named by MSC_OUT_DEV, which is empty in Surfmix.ini");
}

// Where names are kept whole, an awaited console port is found under the name the system lists,
// past 31 characters, and the stored one of two alike interfaces is the one opened.
TEST_F(AwaitedPortsTest, AConsolePortNamedWholeIsFoundAmongAlikeInterfaces) {
    if (DeviceNameLimit() != std::string_view::npos) GTEST_SKIP() << "names are cut here";
    ConsoleInName = "Virtual Raw MIDI 0-1:VirMIDI 0-1 17:0";
    ConsoleOutName = "Virtual Raw MIDI 0-1:VirMIDI 0-1 17:0";
    fake.SetInputs({"Virtual Raw MIDI 0-0:VirMIDI 0-0 16:0", "BCF2000"});
    fake.SetOutputs({"Virtual Raw MIDI 0-0:VirMIDI 0-0 16:0", "BCF2000"});
    EXPECT_EQ(OpenMidiPortsWhenListed(MidiInProc, QueueLock),
              (std::vector<PortRole>{PortRole::kConsoleIn, PortRole::kConsoleOut}));
    EXPECT_EQ(ConsoleMidiIn.load(), 0u) << "the other interface of the two was taken";

    fake.SetInputs({"Virtual Raw MIDI 0-0:VirMIDI 0-0 16:0", "BCF2000",
                    "Virtual Raw MIDI 0-1:VirMIDI 0-1 17:0"});
    fake.SetOutputs({"Virtual Raw MIDI 0-0:VirMIDI 0-0 16:0", "BCF2000",
                     "Virtual Raw MIDI 0-1:VirMIDI 0-1 17:0"});
    WatchAfter(kDeviceLookIntervalMs);
    EXPECT_EQ(ConsoleMidiIn.load(), fake.InHandle(2));
    EXPECT_EQ(ConsoleMidiOut.load(), fake.OutHandle(2));
}

// A layer that brings its ports back by itself (JACK reopening its client after its server went
// away) holds them: the watch neither closes nor reopens them meanwhile, though their devices
// are not listed, and the surface is restored once the layer lets them go connected.
class HoldingDriver : public FakeMidiDriver {
  public:
    std::atomic<bool> holding{false};
    bool PortHeld(MidiHandle) override { return holding.load(); }
};

TEST_F(MixedListTest, PortsTheLayerHoldsAreLeftAloneAndTheSurfaceRestoredOnceItLetsThemGo) {
    HoldingDriver driver;
    SetDriver(&driver);
    driver.SetInputs(kIns);
    driver.SetOutputs(kOuts);
    ASSERT_TRUE(OpenMidiPorts(MidiInProc));
    g_surface_back = 0;
    driver.holding = true;
    driver.SetInputs(kIns);  // news: the watch looks
    driver.ClearCalls();
    WatchMidiDevices(QueueLock, &CountSurfaceBack);
    EXPECT_TRUE(driver.Calls().empty());
    EXPECT_EQ(g_surface_back.load(), 0);

    driver.holding = false;
    driver.SetOutputs(kOuts);
    WatchMidiDevices(QueueLock, &CountSurfaceBack);
    EXPECT_TRUE(driver.Calls().empty()) << "a port the layer brought back was opened again";
    EXPECT_EQ(g_surface_back.load(), 1);
    WatchMidiDevices(QueueLock, &CountSurfaceBack);
    EXPECT_EQ(g_surface_back.load(), 1);

    // Held while its device is not even listed: still left alone.
    driver.holding = true;
    driver.SetInputs({"In From MIDI Yoke:  2"});
    WatchMidiDevices(QueueLock, &CountSurfaceBack);
    EXPECT_TRUE(driver.Calls().empty());
    EXPECT_NE(SurfaceIn.load(), 0u);
    driver.holding = false;
    CloseMidiPorts();
}

// The layer says when it brought its ports back itself: JACK's client opened again after a stall
// or a quick server restart connects every port within one call, so no look ever sees one held.
// The surface gets its motor positions back all the same, once its ports are connected.
TEST_F(MixedListTest, APortsReturnIsNewsAndTheSurfaceIsRestoredOnceItsPortsAreConnected) {
    HoldingDriver driver;
    SetDriver(&driver);
    driver.SetInputs(kIns);
    driver.SetOutputs(kOuts);
    ASSERT_TRUE(OpenMidiPorts(MidiInProc));
    driver.TakeDeviceNews();
    g_surface_back = 0;
    driver.ClearCalls();

    driver.ReturnPorts();  // reopened and connected between two looks
    WatchMidiDevices(QueueLock, &CountSurfaceBack);
    EXPECT_EQ(g_surface_back.load(), 1) << "the surface was not restored after the return";
    EXPECT_TRUE(driver.Calls().empty()) << "a port the layer brought back was opened again";
    WatchMidiDevices(QueueLock, &CountSurfaceBack);
    EXPECT_EQ(g_surface_back.load(), 1) << "once per return";

    // Back, its ports still held while their devices come back: restored once they are let go.
    driver.holding = true;
    driver.ReturnPorts();
    WatchMidiDevices(QueueLock, &CountSurfaceBack);
    EXPECT_EQ(g_surface_back.load(), 1) << "restored before the surface's ports were connected";
    driver.holding = false;
    driver.SetInputs(kIns);
    WatchMidiDevices(QueueLock, &CountSurfaceBack);
    EXPECT_EQ(g_surface_back.load(), 2);
    EXPECT_TRUE(driver.Calls().empty());
    CloseMidiPorts();
}

}  // namespace
}  // namespace surfmix::midi
