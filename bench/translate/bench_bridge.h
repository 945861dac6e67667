// The bridge's ports over the in-memory driver, opened as a start opens them, for the
// benchmarks of the translation roads: the surface is device 0, the console device 1.
#pragma once

#include <memory>
#include <vector>

#include "core/state.h"
#include "drivers/fake/device_fake.h"
#include "midi/ports.h"
#include "translate/dispatcher.h"
#include "translate/event_queue.h"
#include "translate/midi_in.h"

namespace surfmix::bench {

inline constexpr int kSurface = 0;
inline constexpr int kConsole = 1;

// Resets the shared state and opens the surface's two ports and the console's output; with
// `console_blocks`, the console's input too, its SysEx buffers kept there.
inline void OpenBenchPorts(midi::FakeMidiDriver& driver, midi::MidiInCallback input,
                           std::vector<std::unique_ptr<midi::SysExBlock>>* console_blocks) {
    using namespace midi;
    driver.record_calls = false;
    driver.SetInputs({"BCF2000 Port 1", "Console MIDI In"});
    driver.SetOutputs({"BCF2000 Port 1", "Console MIDI Out"});
    SetDriver(&driver);
    ResetSharedState();
    ResetEventQueue();
    ResetMidiInState();
    ResetDispatcherState();
    MidiHandle h = 0;
    driver.InOpen(&h, kSurface, input, 0);
    SurfaceIn = h;
    driver.InStart(h);
    driver.OutOpen(&h, kSurface);
    SurfaceOut = h;
    if (console_blocks != nullptr) {
        driver.InOpen(&h, kConsole, input, 0);
        ConsoleMidiIn = h;
        for (int i = 0; i < 64; ++i) {
            auto block = std::make_unique<SysExBlock>();
            block->header.lpData = block->data;
            block->header.dwBufferLength = kSysExBufferSize;
            driver.InPrepareHeader(h, &block->header);
            driver.InAddBuffer(h, &block->header);
            console_blocks->push_back(std::move(block));
        }
        driver.InStart(h);
    }
    driver.OutOpen(&h, kConsole);
    ConsoleMidiOut = h;
    MscPrefix = {0xF0, 0x7F, 0x7F, 0x02, 0x01};
    MscOutHeader = MidiHeader{};
    MscOutHeader.lpData = MscOutBuffer.data();
    MscOutHeader.dwBufferLength = kMscOutBufferSize;
    driver.OutPrepareHeader(h, &MscOutHeader);
}

// A BCF2000's usable fader range, as its settings give it.
inline void SetSurfaceFaderRange() {
    Store(FaderLow, 1000);
    Store(FaderHigh, 15383);
    Store(FaderSpan, 14383);
}

}  // namespace surfmix::bench
