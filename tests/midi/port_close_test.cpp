// Closing the console input through the Linux input port (the one the ALSA and JACK layers
// share), with its bounded waits and its delivery thread, under the real translation callback:
// what the close writes to the trace, and what becomes of a buffer a stuck callback still holds.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/trace.h"
#include "drivers/buffered_layer.h"
#include "drivers/input_port.h"
#include "midi/ports.h"
#include "midi_fixture.h"
#include "translate/event_queue.h"
#include "translate/midi_in.h"

namespace surfmix::midi {
namespace {

using namespace std::chrono_literals;

// A layer of input ports only, fed by the test in place of an API's input thread.
class InputLayer : public BufferedLayer {
  public:
    unsigned InCount() override { return 1; }
    unsigned OutCount() override { return 0; }
    std::string InName(int index) override { return index == 0 ? "Console" : ""; }
    std::string OutName(int) override { return ""; }

    MidiResult InOpen(MidiHandle* port, int index, MidiInCallback callback,
                      std::uintptr_t instance) override {
        if (index != 0) return kErrorBadDevice;
        auto p = std::make_shared<InputPort>(callback, instance);
        std::lock_guard<std::mutex> hold(mutex_);
        const MidiHandle h = next_++;
        p->Begin(h);
        ports_[h] = p;
        *port = h;
        return kNoError;
    }
    // As the ALSA layer closes: refused while buffers are queued; a port whose delivery thread
    // stays inside the core is kept.
    MidiResult InClose(MidiHandle port) override {
        std::shared_ptr<InputPort> p;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            auto it = ports_.find(port);
            if (it == ports_.end()) return kErrorInvalHandle;
            if (it->second->HasBuffers()) return kErrorStillPlaying;
            p = it->second;
            ports_.erase(it);
        }
        if (!p->Shut()) InputPort::Retire(std::move(p));
        return kNoError;
    }
    MidiResult OutOpen(MidiHandle*, int) override { return kErrorBadDevice; }
    MidiResult OutClose(MidiHandle) override { return kErrorInvalHandle; }

    void Receive(MidiHandle port, const std::vector<std::uint8_t>& bytes) {
        ASSERT_TRUE(Input(port)->Receive(bytes.data(), bytes.size()));
    }

  protected:
    std::shared_ptr<InputPort> Input(MidiHandle port) override {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = ports_.find(port);
        return it == ports_.end() ? nullptr : it->second;
    }
    bool HasOutput(MidiHandle) override { return false; }
    MidiResult Send(MidiHandle, const unsigned char*, std::size_t) override {
        return kErrorInvalHandle;
    }

  private:
    std::mutex mutex_;
    std::map<MidiHandle, std::shared_ptr<InputPort>> ports_;
    MidiHandle next_ = 0x5100;
};

// The console's level for executor 4 of page 1, which moves a surface fader.
const std::vector<std::uint8_t> kMscSet{0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06,
                                        0x03, 0x01, 0x10, 0x27, 0xF7};

class PortCloseTest : public MidiFixture {
  protected:
    void SetUp() override {
        MidiFixture::SetUp();
        ResetMidiInState();
        SetDriver(&layer_);
        SetTraceSink([this](const std::string& line) {
            std::lock_guard<std::mutex> hold(trace_mutex_);
            trace_.push_back(line);
        });
    }
    void TearDown() override {
        SetTraceSink(nullptr);
        SetDriver(&fake);
        MidiFixture::TearDown();
    }

    // The console input open, its buffers queued, started: as the opening leaves it.
    MidiHandle OpenConsole() {
        MidiHandle h = 0;
        EXPECT_EQ(OpenConsoleIn(&h, 0, MidiInProc), kNoError);
        ConsoleMidiIn.store(h);
        EXPECT_EQ(QueueSysExBuffers(), 1);
        EXPECT_EQ(layer_.InStart(h), kNoError);
        return h;
    }

    std::size_t Queued() {
        std::lock_guard<std::recursive_mutex> hold(QueueLock);
        return EventQueue.size();
    }
    std::vector<std::string> Trace() {
        FlushTrace();
        std::lock_guard<std::mutex> hold(trace_mutex_);
        return trace_;
    }

    InputLayer layer_;

  private:
    std::mutex trace_mutex_;
    std::vector<std::string> trace_;
};

TEST_F(PortCloseTest, ACleanCloseWritesNoFailure) {
    const MidiHandle h = OpenConsole();
    // One buffer used and handed back on the way, as in a show.
    layer_.Receive(h, kMscSet);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (Queued() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(Queued(), 1u);

    ClosePort(PortRole::kConsoleIn);
    for (const std::string& line : Trace())
        EXPECT_EQ(line.find("failed with"), std::string::npos) << line;
    for (SysExBlock* block : SysExInBuffers)
        EXPECT_EQ(block, nullptr);  // every one freed
}

// The console input's device is lost while its delivery thread is inside the core, waiting for
// QueueLock (held by the dispatcher in a slow console exchange): the close gives up its waits
// and releases the buffers. The one the callback holds must outlive it, for the callback writes
// into it when it comes out (AddressSanitizer shows the write into a freed one).
TEST_F(PortCloseTest, ABufferAStuckCallbackHoldsOutlivesTheClose) {
    const MidiHandle h = OpenConsole();
    MidiHeader* first = &SysExInBuffers[0]->header;
    {
        std::unique_lock<std::recursive_mutex> dispatcher(QueueLock);
        layer_.Receive(h, kMscSet);
        // Handed to the callback, which now waits for QueueLock to post.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while ((HeaderFlags(first) & kHeaderDone) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        ASSERT_NE(HeaderFlags(first) & kHeaderDone, 0u);
        std::this_thread::sleep_for(20ms);

        // As the device watch does with a lost port.
        ClosePort(PortRole::kConsoleIn);
        ConsoleMidiIn.store(0);
    }
    // The callback comes out, posts the level and hands its buffer back.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (Queued() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(Queued(), 1u);
    // Its last write into the buffer: the flags cleared before it is prepared again (which the
    // closed port refuses).
    while (HeaderFlags(first) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(HeaderFlags(first), 0u);
    for (SysExBlock* block : SysExInBuffers)
        EXPECT_EQ(block, nullptr);  // released or kept: none left for a second release
}

}  // namespace
}  // namespace surfmix::midi
