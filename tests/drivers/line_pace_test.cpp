// The DIN line's pace and which console outputs are paced, without a sequencer: the line model
// over times given by hand, the port's kind over sequencer listings and bridges' JACK names.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "drivers/alsa/hardware_port.h"
#include "drivers/line_pace.h"

namespace surfmix::midi {
namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::microseconds;

constexpr std::size_t kSet = 11;  // an MSC SET's bytes

TEST(LinePace, IsTheDinLinesRateWithASmallBurst) {
    const LinePace line;
    EXPECT_EQ(line.BytesPerSecond(), 3125u);
    EXPECT_EQ(line.ByteTime() * kSet, 3520us);
    EXPECT_LE(line.Burst(), 64u);
    EXPECT_GE(line.Burst(), kSet);
}

// A sender that hands over each message as soon as the line lets it, from an idle line.
TEST(LinePace, AGreedySenderWaitsForTheLineOnceTheBurstIsTaken) {
    struct Case {
        const char* what;
        std::vector<std::size_t> sizes;
        // The wait before each, in microseconds, when each goes as soon as allowed.
        std::vector<long long> waits;
    } cases[] = {
        {"three SETs fill the burst, the fourth waits a SET's time",
         {kSet, kSet, kSet, kSet, kSet},
         {0, 0, 0, 3520, 3520}},
        {"notes fit the burst eleven times, then each waits its time",
         std::vector<std::size_t>(13, 3),
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 960, 960}},
        {"a message longer than the burst waits for an idle line",
         {kSet, 40, kSet},
         {0, 3520, 5760}},
    };
    for (const Case& c : cases) {
        LinePace line;
        LineClock::time_point now{};
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            const auto wait = line.WaitBefore(c.sizes[i], now);
            EXPECT_EQ(duration_cast<microseconds>(wait).count(), c.waits[i])
                << c.what << ", message " << i;
            now += wait;
            EXPECT_EQ(line.WaitBefore(c.sizes[i], now), LineClock::duration::zero());
            line.Handed(c.sizes[i], now);
        }
    }
}

TEST(LinePace, AnIdleLineTakesABurstAgainButNoMore) {
    LinePace line;
    LineClock::time_point now{};
    for (int i = 0; i < 3; ++i)
        line.Handed(kSet, now);
    EXPECT_EQ(line.Backlog(now), 33u);
    now += 3520us;  // one SET carried
    EXPECT_EQ(line.Backlog(now), 22u);
    EXPECT_EQ(line.WaitBefore(kSet, now), LineClock::duration::zero());
    now += 10s;  // long idle: the line holds nothing, and saves nothing up
    EXPECT_EQ(line.Backlog(now), 0u);
    for (int i = 0; i < 3; ++i)
        line.Handed(kSet, now);
    EXPECT_EQ(duration_cast<microseconds>(line.WaitBefore(kSet, now)).count(), 3520);
}

// What an operator's eight faders at 100 Hz ask of it for 2 s, handed over greedily: in no
// window does the line get more than it carries plus the burst, and it is kept busy.
TEST(LinePace, NoWindowGetsMoreThanTheLineCarriesPlusTheBurst) {
    LinePace line;
    LineClock::time_point now{};
    const auto end = now + 2s;
    std::vector<LineClock::time_point> at;
    while (now < end) {
        now += line.WaitBefore(kSet, now);
        line.Handed(kSet, now);
        at.push_back(now);
    }
    // 2 s of the line, and the burst.
    EXPECT_NEAR(static_cast<double>(at.size()), 2 * 3125.0 / kSet + 3, 1.5);
    for (std::size_t i = 0; i < at.size(); ++i) {
        for (std::size_t j = i; j < at.size(); ++j) {
            const double window_s = std::chrono::duration<double>(at[j] - at[i]).count();
            const std::size_t bytes = (j - i + 1) * kSet;
            ASSERT_LE(bytes, 3125.0 * window_s + line.Burst() + 1e-6) << i << ".." << j;
        }
    }
}

// The wait ends at once when the port closes, and does not outlast its line time otherwise.
TEST(LinePace, AWaitForTheLineEndsAtTheClose) {
    std::mutex mutex;
    std::condition_variable wake;
    bool closed = false;
    LinePace line(kDinByteTime, kDinBurstBytes);
    line.Handed(2000, LineClock::now());  // 0.64 s of the line taken
    std::unique_lock<std::mutex> lock(mutex);
    std::thread closer([&] {
        std::this_thread::sleep_for(20ms);
        {
            std::lock_guard<std::mutex> hold(mutex);
            closed = true;
        }
        wake.notify_all();
    });
    const auto start = LineClock::now();
    EXPECT_FALSE(WaitForLine(line, kSet, lock, wake, [&] { return closed; }));
    const auto took = LineClock::now() - start;
    lock.unlock();
    closer.join();
    EXPECT_LT(took, 300ms);

    LinePace fresh;
    fresh.Handed(3 * kSet, LineClock::now());
    lock.lock();
    const auto before = LineClock::now();
    EXPECT_TRUE(WaitForLine(fresh, kSet, lock, wake, [] { return false; }));
    EXPECT_GE(LineClock::now() - before, 3ms);
}

SequencerPortInfo Port(int client, const char* client_name, bool kernel, int card,
                       const char* card_name, int port, const char* port_name, unsigned type) {
    return {client, client_name, kernel, card, card_name, port, port_name, type};
}

constexpr unsigned kUsbType =
    SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE | SND_SEQ_PORT_TYPE_PORT;
constexpr unsigned kVirMidiType =
    SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SOFTWARE | SND_SEQ_PORT_TYPE_PORT;

// A sequencer as the test machine has it: the virtual raw MIDI card, the USB interface, the
// kernel's own through port, a program's port, and a2jmidid's own client.
const std::vector<SequencerPortInfo> kListing = {
    Port(14, "Midi Through", true, -1, "", 0, "Midi Through Port-0",
         SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SOFTWARE),
    Port(16, "Virtual Raw MIDI 0-0", true, 0, "Virtual MIDI Card 1", 0, "VirMIDI 0-0",
         kVirMidiType),
    Port(24, "Console MIDI", true, 2, "Test Bench Console MIDI at usb-dummy_hcd.1-1, full speed", 0,
         "Console MIDI MIDI 1", kUsbType),
    Port(128, "Out To MIDI Yoke", false, -1, "", 0, "Out To MIDI Yoke:  1",
         SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION),
    Port(129, "a2j", false, -1, "", 0, "a2j", SND_SEQ_PORT_TYPE_APPLICATION),
};

TEST(PacedPorts, OnlyASoundCardsHardwarePortIsPaced) {
    struct Case {
        std::size_t listed;
        bool paced;
        const char* why;
    } cases[] = {
        {0, false, "a software port"},
        {1, false, "a software port"},
        {2, true,
         "a hardware port of sound card 2, Test Bench Console MIDI at usb-dummy_hcd.1-1, full "
         "speed"},
        {3, false, "another program's port"},
    };
    for (const Case& c : cases) {
        const PaceJudgement j = JudgeSequencerPort(kListing[c.listed]);
        EXPECT_EQ(j.paced, c.paced) << kListing[c.listed].client_name;
        EXPECT_EQ(j.why, c.why);
    }
    // A kernel client that names no card, and a card's port of no kind at all.
    EXPECT_FALSE(IsHardwareSequencerPort(Port(20, "x", true, -1, "", 0, "x", kUsbType)));
    EXPECT_FALSE(IsHardwareSequencerPort(
        Port(20, "x", true, 1, "", 0, "x", SND_SEQ_PORT_TYPE_MIDI_GENERIC)));
    // A program's port that calls itself hardware is still a program's.
    EXPECT_FALSE(IsHardwareSequencerPort(Port(130, "x", false, -1, "", 0, "x", kUsbType)));
}

TEST(PacedPorts, ABridgesJackPortIsPacedAsTheSequencerPortItStandsFor) {
    struct Case {
        const char* jack_name;
        bool paced;
        const char* why;
    } cases[] = {
        {"a2j:Console MIDI [24] (playback): Console MIDI MIDI 1", true,
         "a2jmidid's port for Console MIDI:Console MIDI MIDI 1 24:0, a hardware port of sound "
         "card 2, Test Bench Console MIDI at usb-dummy_hcd.1-1, full speed"},
        {"a2j:Virtual Raw MIDI 0-0 [16] (playback): VirMIDI 0-0", false,
         "a2jmidid's port for Virtual Raw MIDI 0-0:VirMIDI 0-0 16:0, a software port"},
        {"a2j:Out To MIDI Yoke [128] (playback): Out To MIDI Yoke:  1", false,
         "a2jmidid's port for Out To MIDI Yoke:Out To MIDI Yoke:  1 128:0, another program's "
         "port"},
        // The client number is the sequencer's; a name of a client gone and numbered anew is
        // not taken for another's port.
        {"a2j:Console MIDI [25] (playback): Console MIDI MIDI 1", false,
         "a2jmidid's port for no sequencer port listed"},
        {"Midi-Bridge:Console MIDI:(playback_0) Console MIDI MIDI 1", true,
         "PipeWire's bridge's port for Console MIDI:Console MIDI MIDI 1 24:0, a hardware port of "
         "sound card 2, Test Bench Console MIDI at usb-dummy_hcd.1-1, full speed"},
        // PipeWire may name a USB device by its card's long name.
        {"Midi-Bridge:Test Bench Console MIDI at usb-dummy_hcd.1-1, full speed:(playback_0) "
         "Console MIDI MIDI 1",
         true,
         "PipeWire's bridge's port for Console MIDI:Console MIDI MIDI 1 24:0, a hardware port of "
         "sound card 2, Test Bench Console MIDI at usb-dummy_hcd.1-1, full speed"},
        // As PipeWire writes it: the long name's punctuation as '-'.
        {"Midi-Bridge:Test Bench Console MIDI at usb-dummy_hcd-1-1- full speed:(playback_0) "
         "Console MIDI MIDI 1",
         true,
         "PipeWire's bridge's port for Console MIDI:Console MIDI MIDI 1 24:0, a hardware port of "
         "sound card 2, Test Bench Console MIDI at usb-dummy_hcd.1-1, full speed"},
        {"Midi-Bridge:Virtual MIDI Card 1:(playback_0) VirMIDI 0-0", false,
         "PipeWire's bridge's port for Virtual Raw MIDI 0-0:VirMIDI 0-0 16:0, a software port"},
        {"Midi-Bridge:Test Bench Console MIDI at usb-dummy_hcd-1-1- full speedX:(playback_0) "
         "Console MIDI MIDI 1",
         false, "PipeWire's bridge's port for no sequencer port listed"},
        {"Midi-Bridge:Virtual Raw MIDI 0-0:(playback_0) VirMIDI 0-0", false,
         "PipeWire's bridge's port for Virtual Raw MIDI 0-0:VirMIDI 0-0 16:0, a software port"},
        {"Midi-Bridge:Console MIDI:(playback_1) Console MIDI MIDI 2", false,
         "PipeWire's bridge's port for no sequencer port listed"},
        // Virtual cables and other programs on JACK.
        {"Out To MIDI Yoke:  1", false, "a JACK client's port"},
        {"a2j:Console MIDI (playback): Console MIDI MIDI 1", false, "a JACK client's port"},
        {"Midi-Bridge:Console MIDI", false, "a JACK client's port"},
    };
    for (const Case& c : cases) {
        const PaceJudgement j = JudgeJackPort(c.jack_name, kListing);
        EXPECT_EQ(j.paced, c.paced) << c.jack_name;
        EXPECT_EQ(j.why, c.why) << c.jack_name;
    }
    // Without a sequencer to ask nothing is paced.
    EXPECT_FALSE(JudgeJackPort("a2j:Console MIDI [24] (playback): Console MIDI MIDI 1", {}).paced);
}

TEST(PacedPorts, TheTraceSaysWhichOutputIsPacedAndWhy) {
    EXPECT_EQ(PaceTraceLine("console out", "Console MIDI:Console MIDI MIDI 1 24:0",
                            JudgeSequencerPort(kListing[2])),
              "MIDI: pacing console out as a DIN line (31250 baud, 3125 bytes/s, 33 bytes ahead "
              "at most): Console MIDI:Console MIDI MIDI 1 24:0 (a hardware port of sound card 2, "
              "Test Bench Console MIDI at usb-dummy_hcd.1-1, full speed)");
    EXPECT_EQ(PaceTraceLine("console out", "Virtual Raw MIDI 0-0:VirMIDI 0-0 16:0",
                            JudgeSequencerPort(kListing[1])),
              "MIDI: not pacing console out: Virtual Raw MIDI 0-0:VirMIDI 0-0 16:0 (a software "
              "port)");
}

}  // namespace
}  // namespace surfmix::midi
