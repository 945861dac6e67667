// Four ports opened directly on the in-memory driver, a hand-driven clock and helpers to run the
// dispatcher, shared by the translation tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/state.h"
#include "drivers/core_progress.h"
#include "drivers/fake/device_fake.h"
#include "midi/ports.h"
#include "translate/dispatcher.h"
#include "translate/encoders.h"
#include "translate/event_queue.h"
#include "translate/midi_in.h"

namespace surfmix::testing {

using Bytes = std::vector<std::uint8_t>;

inline std::atomic<std::uint32_t> g_ticks{0};
inline std::uint32_t FakeTicks() {
    return g_ticks.load();
}

inline std::uint32_t Pack(std::uint8_t status, std::uint8_t d1, std::uint8_t d2) {
    return status | (std::uint32_t{d1} << 8) | (std::uint32_t{d2} << 16);
}

// An 11-byte MSC SET as the console sends it for executor `executor` (1-based) of `page`.
inline Bytes ConsoleSet(int page, int executor, int value) {
    return {0xF0,
            0x7F,
            0x7F,
            0x02,
            0x01,
            0x06,
            static_cast<std::uint8_t>(executor - 1),
            static_cast<std::uint8_t>(page),
            static_cast<std::uint8_t>(value & 0x7F),
            static_cast<std::uint8_t>((value >> 7) & 0x7F),
            0xF7};
}

class PortFixture : public ::testing::Test {
  protected:
    static constexpr int kSurface = 0;  // device index of the surface, in and out
    static constexpr int kConsole = 1;  // device index of the console's MIDI, in and out
    static constexpr int kBuffers = 32;

    void SetUp() override {
        ResetSharedState();
        ResetEventQueue();
        ResetMidiInState();
        ResetDispatcherState();
        midi::ResetPortState();
        g_ticks = 1000;
        SetTickSource(&FakeTicks);
        driver_.SetInputs({"BCF2000 Port 1", "Console MIDI In"});
        driver_.SetOutputs({"BCF2000 Port 1", "Console MIDI Out"});
        midi::SetDriver(&driver_);
        OpenPorts();
    }

    void TearDown() override {
        StopDispatcher();
        ClosePorts();
        midi::SetDriver(nullptr);
        SetTickSource(nullptr);
        ResetEventQueue();
        ResetDispatcherState();
        midi::ResetPortState();
    }

    void OpenPorts() {
        using namespace midi;
        MidiHandle h = 0;
        ASSERT_EQ(driver_.InOpen(&h, kSurface, MidiInProc, 0), kNoError);
        SurfaceIn = h;
        ASSERT_EQ(driver_.InStart(h), kNoError);
        ASSERT_EQ(driver_.OutOpen(&h, kSurface), kNoError);
        SurfaceOut = h;
        ASSERT_EQ(driver_.InOpen(&h, kConsole, MidiInProc, 0), kNoError);
        ConsoleMidiIn = h;
        for (int i = 0; i < kBuffers; ++i) {
            auto block = std::make_unique<SysExBlock>();
            block->header.lpData = block->data;
            block->header.dwBufferLength = kSysExBufferSize;
            ASSERT_EQ(driver_.InPrepareHeader(h, &block->header), kNoError);
            ASSERT_EQ(driver_.InAddBuffer(h, &block->header), kNoError);
            blocks_.push_back(std::move(block));
        }
        ASSERT_EQ(driver_.InStart(h), kNoError);
        ASSERT_EQ(driver_.OutOpen(&h, kConsole), kNoError);
        ConsoleMidiOut = h;
        MscPrefix = {0xF0, 0x7F, 0x7F, 0x02, 0x01};
        MscOutHeader.lpData = MscOutBuffer.data();
        MscOutHeader.dwBufferLength = kMscOutBufferSize;
        driver_.OutPrepareHeader(h, &MscOutHeader);
        driver_.ClearCalls();
    }

    void ClosePorts() {
        using namespace midi;
        if (MidiHandle in = ConsoleMidiIn.load()) {
            driver_.InStop(in);
            driver_.InReset(in);  // buffers come back empty through the callback
            driver_.InClose(in);
        }
        if (MidiHandle in = SurfaceIn.load()) {
            driver_.InStop(in);
            driver_.InReset(in);
            driver_.InClose(in);
        }
        driver_.OutClose(SurfaceOut.load());
        driver_.OutClose(ConsoleMidiOut.load());
        driver_.WaitIdle();
    }

    void StartDispatcher() {
        Store(StopRequested, 0u);
        dispatcher_ = std::thread(DispatcherThread, 0);
    }

    void StopDispatcher() {
        if (!dispatcher_.joinable()) return;
        Store(StopRequested, 1u);
        QueueSignal.Release();
        dispatcher_.join();
    }

    // Every input delivered and every record it produced handled, its MIDI with the driver (the
    // dispatcher reports a record done once the lines have taken all it asked to send).
    void WaitHandled() {
        driver_.WaitIdle();
        for (;;) {
            {
                std::lock_guard<std::recursive_mutex> hold(QueueLock);
                if (EventQueue.empty() && midi::CoreRequestsHandled() >= midi::CoreRequestsPosted())
                    return;
            }
            std::this_thread::yield();
        }
    }

    // Handles what is queued on the calling thread (no dispatcher running).
    void HandleQueued() {
        std::lock_guard<std::recursive_mutex> hold(QueueLock);
        while (!EventQueue.empty()) {
            HandleEvent(EventQueue.front());
            EventQueue.pop_front();
        }
        QueueSignal.Reset();
        midi::SettleCoreRequests();
    }

    std::vector<ControlEvent> Queued() {
        std::lock_guard<std::recursive_mutex> hold(QueueLock);
        return {EventQueue.begin(), EventQueue.end()};
    }

    // Surface input delivered on the calling thread.
    void Surface(std::uint8_t status, std::uint8_t d1, std::uint8_t d2) {
        driver_.DeliverNow(kSurface, midi::kMimData, Pack(status, d1, d2), 0);
    }
    void SurfaceNrpn(std::uint8_t status, int fader, int raw) {
        Surface(status, 99, 0);
        Surface(status, 98, static_cast<std::uint8_t>(fader));
        Surface(status, 6, static_cast<std::uint8_t>(raw >> 7));
        Surface(status, 38, static_cast<std::uint8_t>(raw & 0x7F));
    }
    void ConsoleSysEx(const Bytes& bytes) {
        driver_.InjectSysEx(kConsole, bytes);
        driver_.WaitIdle();
    }

    std::vector<Bytes> SentBytes(int device) const {
        std::vector<Bytes> out;
        for (const auto& s : driver_.SentTo(device))
            out.push_back(s.bytes);
        return out;
    }

    std::vector<std::unique_ptr<midi::SysExBlock>> blocks_;  // outlive the driver that holds them
    midi::FakeMidiDriver driver_;
    std::thread dispatcher_;
};

}  // namespace surfmix::testing
