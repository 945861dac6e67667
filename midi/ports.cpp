#include <atomic>
#include <new>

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

bool Fail(const char* title, const char* text) {
    ui::Ui().ShowMessage(title, text, ui::Buttons::Ok);
    return false;
}

}  // namespace

void SetSysExAllocationLimitForTest(int blocks) {
    g_alloc_limit.store(blocks);
}

bool OpenMidiPorts(MidiInCallback input) {
    MscOutHeader = MidiHeader{};
    MscOutHeader.lpData = MscOutBuffer.data();
    MscOutHeader.dwBufferLength = kMscOutBufferSize;
    MscPrefix = {0xF0, 0x7F, 0x7F, 0x02, 0x01};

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
    if (d.InOpen(&h, ConsoleInIndex, input, 0) != kNoError) {
        return Fail("Oops - Error!",
                    "Something went wrong opening the MSC device port, used to listen to "
                    "MA...\r\nOr possibly the one you selected sucks.\r\n\r\nPlease try again...");
    }
    ConsoleMidiIn.store(h);
    if (QueueSysExBuffers() == 0 || d.InStart(ConsoleMidiIn.load()) != kNoError) {
        return Fail("Oops - Error!",
                    "Something important fucked up while trying to listen to the MSC device "
                    "port...\r\nOr possibly the one you selected sucks.\r\n\r\nPlease try "
                    "again...");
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

int ReleaseSysExBuffers() {
    MidiDriver& d = Driver();
    const MidiHandle port = ConsoleMidiIn.load();
    for (SysExBlock*& block : SysExInBuffers) {
        CheckMidiResult("midiInUnPrepareHeader: ",
                        d.InUnprepareHeader(port, block ? &block->header : nullptr));
        if (block == nullptr) continue;
        // A buffer the driver still holds (its port would not reset or close) is left to the
        // end of the process rather than freed under the driver.
        if (std::atomic_ref<std::uint32_t>(block->header.dwFlags).load() & kHeaderInQueue) {
            continue;
        }
        delete block;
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
        case PortRole::kConsoleOut:
            d.OutClose(port);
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
