// Every driver call of a port's whole life (opening, traffic both ways, closing) failing in turn.
// Whatever fails, the bridge ends in the message of the opening step that failed or in silence,
// sends only valid MIDI, recovers its traffic once the driver works again, and leaves no port
// open and no buffer behind after a close that works.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "core/clock.h"
#include "midi/ports.h"
#include "midi_fixture.h"
#include "translate/dispatcher.h"
#include "translate/midi_in.h"

namespace surfmix::midi {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::atomic<std::uint32_t> g_ticks{0};
std::uint32_t Ticks() {
    return g_ticks.load();
}

struct Call {
    std::string op;
    int occurrence = 0;  // 1-based count of this operation so far
};

class PortFaultsTest : public MidiFixture {
  protected:
    void SetUp() override {
        MidiFixture::SetUp();
        ResetMidiInState();
        ResetDispatcherState();
        SetTickSource(&Ticks);
        g_ticks = 5000;
        PlugEverything();
        fake.on_call = [this](const std::string& op, MidiHandle, int) -> MidiResult {
            std::lock_guard<std::mutex> hold(calls_mutex_);
            calls_.push_back({op, ++seen_[op]});
            return static_cast<int>(calls_.size()) == fail_at_ ? kErrorGeneral : kNoError;
        };
    }
    void TearDown() override {
        fake.on_call = nullptr;
        SetTickSource(nullptr);
        ResetDispatcherState();
        MidiFixture::TearDown();
    }

    void Reset(int fail_at) {
        std::lock_guard<std::mutex> hold(calls_mutex_);
        calls_.clear();
        seen_.clear();
        fail_at_ = fail_at;
    }
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> hold(calls_mutex_);
        return calls_;
    }

    void HandleQueued() {
        fake.WaitIdle();
        std::lock_guard<std::recursive_mutex> hold(QueueLock);
        while (!EventQueue.empty()) {
            HandleEvent(EventQueue.front());
            EventQueue.pop_front();
        }
        QueueSignal.Reset();
    }

    // One round of traffic: a fader move and a note from the surface, an encoder step, a level
    // and a note from the console. Returns what reached each output, in order.
    std::vector<Bytes> Traffic() {
        fake.ClearSent();
        for (std::uint8_t cc : {99, 98, 6, 38}) {
            const std::uint8_t value = cc == 98 ? 3 : cc == 6 ? 64 : 0;
            fake.InjectShortBytes(0, 0xB0, cc, value);
        }
        fake.InjectShortBytes(0, 0x90, 60, 127);
        fake.InjectShortBytes(0, 0xBF, 5, static_cast<std::uint8_t>(10 + round_++ % 100));
        HandleQueued();
        g_ticks += 300;  // past the hold-off, so the console's level moves the fader
        fake.InjectSysEx(1, {0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x03, 0x01, 0x10, 0x27, 0xF7});
        fake.InjectShortBytes(1, 0x91, 61, 100);
        HandleQueued();
        std::vector<Bytes> out;
        for (const auto& s : fake.AllSent()) {
            out.push_back(s.bytes);
            out.back().insert(out.back().begin(), static_cast<std::uint8_t>(s.device));
        }
        return out;
    }

    static void ExpectValidMidi(const std::vector<Bytes>& sent) {
        for (const Bytes& b : sent) {
            ASSERT_GE(b.size(), 2u);  // device, status
            const bool sysex = b[1] == 0xF0;
            for (std::size_t i = 2; i + (sysex ? 1 : 0) < b.size(); ++i) {
                EXPECT_LT(b[i], 0x80) << "data byte " << i - 1;
            }
        }
    }

    int fail_at_ = 0;
    int round_ = 0;

  private:
    std::mutex calls_mutex_;
    std::vector<Call> calls_;
    std::map<std::string, int> seen_;
};

TEST_F(PortFaultsTest, EveryCallFailingInTurnEndsInItsMessageOrSilence) {
    // The calls of a life without faults.
    Reset(0);
    ASSERT_TRUE(OpenMidiPorts(MidiInProc));
    const std::size_t open_calls = Calls().size();
    const std::vector<Bytes> clean_first = Traffic();
    const std::vector<Bytes> clean_again = Traffic();
    const std::size_t traffic_calls = Calls().size();
    ASSERT_EQ(clean_first, clean_again);
    ASSERT_EQ(clean_first.size(), 9u);  // MSC, note, encoder note, 4 NRPN, coarse, console note
    ASSERT_EQ(CloseMidiPorts(), 0);
    const std::vector<Call> life = Calls();

    // Each buffer loop repeats its calls 513 times: its first, middle and last ones stand for
    // the rest.
    std::map<std::string, int> totals;
    for (const Call& c : life)
        ++totals[c.op];
    int tried = 0;
    for (std::size_t k = 1; k <= life.size(); ++k) {
        const Call& c = life[k - 1];
        const int total = totals[c.op];
        if (c.occurrence > 3 && c.occurrence < total - 2 && c.occurrence != total / 2) continue;
        SCOPED_TRACE("call " + std::to_string(k) + ": " + c.op + " #" +
                     std::to_string(c.occurrence));
        ++tried;
        ResetPortState();
        ResetEventQueue();
        ResetMidiInState();
        ResetDispatcherState();
        FreshUi();
        fake.ClearSent();
        round_ = 0;
        Reset(static_cast<int>(k));

        const bool opened = OpenMidiPorts(MidiInProc);
        const bool open_step = c.op == "InOpen" || c.op == "InStart" || c.op == "OutOpen";
        if (k <= open_calls && open_step) {
            EXPECT_FALSE(opened);
            EXPECT_EQ(Ui().Messages().size(), 1u);
        } else {
            ASSERT_TRUE(opened);
            ExpectValidMidi(Traffic());
            ExpectValidMidi(Traffic());
            // Once the driver works again the bridge must not have lost its way.
            if (k <= traffic_calls) {
                EXPECT_EQ(Traffic(), clean_first);
            }
            EXPECT_TRUE(Ui().Messages().empty());
        }
        CloseMidiPorts();
        // A close that met a failure is repeated once the driver works; then nothing is left.
        CloseMidiPorts();
        EXPECT_FALSE(fake.IsInOpen(0));
        EXPECT_FALSE(fake.IsInOpen(1));
        EXPECT_FALSE(fake.IsOutOpen(0));
        EXPECT_FALSE(fake.IsOutOpen(1));
        EXPECT_LE(Ui().Messages().size(), 1u);  // closing reports nothing
        for (SysExBlock* b : SysExInBuffers)
            EXPECT_EQ(b, nullptr);
        if (HasFailure()) break;  // one failing call is enough to read
    }
    EXPECT_GT(tried, 40);
}

}  // namespace
}  // namespace surfmix::midi
