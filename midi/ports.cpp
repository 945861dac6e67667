#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "midi/device_watch.h"
#include "midi/discovery.h"
#include "midi/ports.h"
#include "ui/ui.h"

namespace surfmix::midi {
namespace {

std::atomic<int> g_alloc_limit{-1};

SysExBlock* AllocateBlock() {
    int limit = g_alloc_limit.load();
    if (limit == 0) return nullptr;
    if (limit > 0) g_alloc_limit.store(limit - 1);
    return new (std::nothrow) SysExBlock{};  // value-initialised: header and data zero
}

// The gate of the console input's calls into the core. A call can be stuck in the core (posting,
// behind QueueLock held by the dispatcher in a slow console exchange) longer than the driver
// waits for it at close; when it comes out it still writes into the SysEx buffer it was handed.
// The gate knows which buffers calls hold, so that the release keeps those. Each opening gets an
// instance of its own: a late call of an earlier port never passes.
struct ConsoleGate {
    std::mutex mutex;  // all below; never held while calling the core
    MidiInCallback input = nullptr;
    std::uintptr_t open = 0;  // the instance admitted; 0 = none
    std::uintptr_t last = 0;
    std::vector<MidiHeader*> held;  // one entry per call inside that was handed a buffer
};
ConsoleGate g_gate;

// Blocks that a call still held when they were released (main thread): never freed, and still
// reachable.
void KeepBlock(SysExBlock* block) {
    static auto* kept = new std::vector<SysExBlock*>;
    kept->push_back(block);
}

void ConsoleInput(MidiHandle port, std::uint32_t message, std::uintptr_t instance,
                  std::uintptr_t param1, std::uintptr_t param2) {
    MidiHeader* header = message == kMimLongData || message == kMimLongError
                             ? reinterpret_cast<MidiHeader*>(param1)
                             : nullptr;
    MidiInCallback input = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_gate.mutex);
        if (instance == 0 || instance != g_gate.open) return;
        input = g_gate.input;
        if (header != nullptr) g_gate.held.push_back(header);
    }
    if (input != nullptr) input(port, message, 0, param1, param2);
    if (header == nullptr) return;
    std::lock_guard<std::mutex> hold(g_gate.mutex);
    auto it = std::find(g_gate.held.begin(), g_gate.held.end(), header);
    if (it != g_gate.held.end()) g_gate.held.erase(it);
}

bool Fail(const char* title, const char* text) {
    ui::Ui().ShowMessage(title, text, ui::Buttons::Ok);
    return false;
}

}  // namespace

void SetSysExAllocationLimitForTest(int blocks) {
    g_alloc_limit.store(blocks);
}

void PrepareMscOutput() {
    MscOutHeader = MidiHeader{};
    MscOutHeader.lpData = MscOutBuffer.data();
    MscOutHeader.dwBufferLength = kMscOutBufferSize;
    MscPrefix = {0xF0, 0x7F, 0x7F, 0x02, 0x01};
}

bool OpenMidiPorts(MidiInCallback input) {
    PrepareMscOutput();

    if (!ChooseMidiDevices()) return false;

    MidiDriver& d = Driver();
    MidiHandle h = 0;
    d.SetNextPortRole("surface in");
    if (d.InOpen(&h, SurfaceInIndex, input, 0) != kNoError) {
        return Fail("Now where's my hammer?",
                    "Something went opening the input port from the Control Surface (eg. "
                    "BCF-2000)...\r\nOr possibly the one you selected sucks.\r\n\r\nPlease try "
                    "again...");
    }
    SurfaceIn.store(h);
    if (d.InStart(SurfaceIn.load()) != kNoError) {
        return Fail("Oops - Error!",
                    "Something went wrong listening to the input port from the Control Surface "
                    "(eg. BCF-2000) device...\r\nOr possibly the one you selected "
                    "sucks.\r\n\r\nPlease try again...");
    }
    h = 0;
    d.SetNextPortRole("surface out");
    if (d.OutOpen(&h, SurfaceOutIndex) != kNoError) {
        return Fail("Oops - Error!",
                    "Something went opening the output port to the Control Surface (eg. "
                    "BCF-2000) device...\r\nOr possibly the one you selected sucks.\r\n\r\nPlease "
                    "try again...");
    }
    SurfaceOut.store(h);
    h = 0;
    d.SetNextPortRole("console in");
    // A console port on the network has no MIDI port: its handle stays 0.
    if (ConsoleInIndex == kNetworkDevice) {
        // Taken by the network's receiver (console/msc_net.cpp).
    } else if (OpenConsoleIn(&h, ConsoleInIndex, input) != kNoError) {
        return Fail("Oops - Error!",
                    "Something went wrong opening the MSC device port, used to listen to "
                    "MA...\r\nOr possibly the one you selected sucks.\r\n\r\nPlease try again...");
    }
    ConsoleMidiIn.store(h);
    if (ConsoleInIndex != kNetworkDevice &&
        (QueueSysExBuffers() == 0 || d.InStart(ConsoleMidiIn.load()) != kNoError)) {
        return Fail("Oops - Error!",
                    "Something important fucked up while trying to listen to the MSC device "
                    "port...\r\nOr possibly the one you selected sucks.\r\n\r\nPlease try "
                    "again...");
    }
    if (ConsoleOutIndex == kNetworkDevice) {
        WatchOpenPorts(input);
        return true;
    }
    h = 0;
    d.SetNextPortRole("console out");
    if (d.OutOpen(&h, ConsoleOutIndex) != kNoError) {
        return Fail("I aint avin it!",
                    "Something went wrong opening the output MIDI port, used to talk to "
                    "MA...\r\nOr possibly the one you selected sucks.\r\n\r\nPlease try again...");
    }
    ConsoleMidiOut.store(h);

    // Ignored like the original: the MSC sender prepares the header again for every message.
    CheckMidiResult("midiOutPrepareHeader",
                    d.OutPrepareHeader(ConsoleMidiOut.load(), &MscOutHeader));
    WatchOpenPorts(input);
    return true;
}

MidiResult OpenConsoleIn(MidiHandle* port, int index, MidiInCallback input) {
    std::uintptr_t instance = 0;
    {
        std::lock_guard<std::mutex> hold(g_gate.mutex);
        g_gate.input = input;
        instance = g_gate.open = ++g_gate.last;
    }
    const MidiResult r = Driver().InOpen(port, index, &ConsoleInput, instance);
    if (r != kNoError) {
        std::lock_guard<std::mutex> hold(g_gate.mutex);
        if (g_gate.open == instance) g_gate.open = 0;
    }
    return r;
}

int QueueSysExBuffers() {
    MidiDriver& d = Driver();
    const MidiHandle port = ConsoleMidiIn.load();
    for (int i = 0; i < kSysExBufferCount; ++i) {
        SysExBlock* block = AllocateBlock();
        if (block == nullptr) return 0;  // what is queued stays queued
        block->header.lpData = block->data;
        block->header.dwBufferLength = kSysExBufferSize;
        SysExInBuffers[i] = block;
        // The add is tried whatever the prepare said; neither stops the loop.
        CheckMidiResult("midiInPrepareHeader: ", d.InPrepareHeader(port, &block->header));
        CheckMidiResult("midiInAddBuffer", d.InAddBuffer(port, &block->header));
    }
    return 1;
}

void UnprepareSysExBuffers() {
    MidiDriver& d = Driver();
    const MidiHandle port = ConsoleMidiIn.load();
    for (SysExBlock* block : SysExInBuffers) {
        CheckMidiResult("midiInUnPrepareHeader: ",
                        d.InUnprepareHeader(port, block ? &block->header : nullptr));
    }
}

int ReleaseSysExBuffers() {
    std::vector<MidiHeader*> held;
    {
        // Closed first: a call admitted later could take a block the loop below frees.
        std::lock_guard<std::mutex> hold(g_gate.mutex);
        g_gate.open = 0;
        held = g_gate.held;
    }
    for (SysExBlock*& block : SysExInBuffers) {
        if (block == nullptr) continue;
        // A buffer the driver still holds (its port would not reset or close) is left to the
        // end of the process rather than freed under the driver.
        if (std::atomic_ref<std::uint32_t>(block->header.dwFlags).load() & kHeaderInQueue) {
            continue;
        }
        if (std::find(held.begin(), held.end(), &block->header) != held.end()) {
            KeepBlock(block);
        } else {
            delete block;
        }
        block = nullptr;  // no dangling entry for a second release
    }
    return 1;
}

void ClosePort(PortRole role) {
    MidiDriver& d = Driver();
    const MidiHandle port = PortHandle(role).load();
    // Never opened, or closed when its device went away: nothing of it is left to close.
    if (port == 0) return;
    switch (role) {
        case PortRole::kConsoleIn:
            CheckMidiResult("MA_midiInStop", d.InStop(port));
            // Hands every queued buffer back through the input callback, which unprepares the
            // empty ones.
            CheckMidiResult("MA_midiInReset", d.InReset(port));
            // Before the close: a closed port's handle is refused, and every buffer would be a
            // failure in the trace.
            UnprepareSysExBuffers();
            CheckMidiResult("MA_midiInClose", d.InClose(port));
            // Only now, with the port closed, no driver thread can touch a block any more.
            ReleaseSysExBuffers();
            break;
        case PortRole::kSurfaceIn:
            CheckMidiResult("BCF_midiInStop", d.InStop(port));
            CheckMidiResult("BCF_midiInReset", d.InReset(port));
            CheckMidiResult("BCF_midiInClose", d.InClose(port));
            break;
        case PortRole::kSurfaceOut:
            d.OutClose(port);
            break;
        case PortRole::kConsoleOut:
            // Closed, the driver holds the MSC header no more, even one whose message never
            // finished: done, so the sender takes it again on the port opened next.
            if (d.OutClose(port) == kNoError)
                UpdateHeaderFlags(&MscOutHeader, kHeaderDone, kHeaderInQueue);
            break;
    }
}

std::atomic<MidiHandle>& PortHandle(PortRole role) {
    switch (role) {
        case PortRole::kSurfaceIn:
            return SurfaceIn;
        case PortRole::kSurfaceOut:
            return SurfaceOut;
        case PortRole::kConsoleIn:
            return ConsoleMidiIn;
        case PortRole::kConsoleOut:
            break;
    }
    return ConsoleMidiOut;
}

int CloseMidiPorts() {
    // The device watch stops first: nothing reopens a port behind this.
    ResetDeviceWatch();
    ClosePort(PortRole::kConsoleIn);
    ClosePort(PortRole::kSurfaceIn);
    ClosePort(PortRole::kSurfaceOut);
    ClosePort(PortRole::kConsoleOut);
    return 0;
}

}  // namespace surfmix::midi
