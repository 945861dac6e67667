// The ALSA layer's dealings with sequencer events, without a sequencer: names and listings,
// messages to events and back through the input ports, overruns as gaps, announcements as news.
#include "drivers/alsa/sequencer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace surfmix::midi {
namespace {

using Bytes = std::vector<unsigned char>;

TEST(SequencerNames, AreTheListingsOwnAndWhole) {
    // The form is client name, colon, port name, space, then the client and port numbers, here
    // 20:0.
    EXPECT_EQ(SequencerPortName("BCF2000", "BCF2000 MIDI 1", 20, 0), "BCF2000:BCF2000 MIDI 1 20:0");
    // Longer than a Windows device name: nothing is cut, so the full name can be found.
    EXPECT_EQ(SequencerPortName("Virtual Raw MIDI 0-0", "VirMIDI 0-0", 16, 0),
              "Virtual Raw MIDI 0-0:VirMIDI 0-0 16:0");
    // Empty names keep the separators, so the numbers still tell such ports apart.
    EXPECT_EQ(SequencerPortName("", "", 128, 3), ": 128:3");
}

TEST(SequencerNames, OnlyMidiPortsOfOtherClientsOpenThatWayAreDevices) {
    // Each direction takes two capability bits, the transfer itself and permission to subscribe. A
    // port with READ alone therefore fails as an input.
    constexpr unsigned kIn = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    constexpr unsigned kOut = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    constexpr unsigned kHw = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE;
    struct Case {
        const char* what;
        int client;
        unsigned type;
        unsigned caps;
        bool input;
        bool output;
    } cases[] = {
        {"a USB port both ways", 20, kHw, kIn | kOut, true, true},
        {"a synth's input only", 128, SND_SEQ_PORT_TYPE_SYNTH, kOut, false, true},
        {"an application's output", 129, SND_SEQ_PORT_TYPE_APPLICATION, kIn, true, false},
        {"readable but closed to subscribers", 20, kHw, SND_SEQ_PORT_CAP_READ, false, false},
        {"not MIDI", 20, SND_SEQ_PORT_TYPE_SAMPLE, kIn | kOut, false, false},
        {"hidden", 20, kHw, kIn | kOut | SND_SEQ_PORT_CAP_NO_EXPORT, false, false},
        {"the system's announcements", SND_SEQ_CLIENT_SYSTEM, kHw, kIn, false, false},
        {"our own port", 130, kHw, kIn | kOut, false, false},
    };
    for (const auto& c : cases) {
        // 130 stands for our own client number, which is why the last row is refused despite
        // having full capabilities. Every row is asked about once per direction.
        EXPECT_EQ(IsDevicePort(c.client, 130, c.type, c.caps, kIn), c.input) << c.what;
        EXPECT_EQ(IsDevicePort(c.client, 130, c.type, c.caps, kOut), c.output) << c.what;
    }
}

// What the core was handed, in order: short messages packed, SysEx by its bytes, gaps.
struct Heard {
    // Guards calls, which the callback fills while the test may be waiting on another thread.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;

    // The instance value is the address of the Heard object, passed as an integer when the port is
    // made.
    static void Callback(MidiHandle, std::uint32_t message, std::uintptr_t instance,
                         std::uintptr_t param1, std::uintptr_t) {
        auto* self = reinterpret_cast<Heard*>(instance);
        std::string call;
        if (message == kMimData) {
            char text[16];
            // The status sits in the lowest byte and the data above it, so the text reads
            // backwards: B0 63 00 becomes 0063B0.
            std::snprintf(text, sizeof text, "%06X", static_cast<unsigned>(param1));
            call = text;
        } else if (message == kMimLongData) {
            auto* h = reinterpret_cast<MidiHeader*>(param1);
            call = "sysex";
            for (std::uint32_t i = 0; i < h->dwBytesRecorded; ++i) {
                char text[4];
                // The cast keeps bytes from 80 up from being sign-extended. F0 must print as a
                // space and two digits, which with the terminator exactly fills text.
                std::snprintf(text, sizeof text, " %02X", static_cast<unsigned char>(h->lpData[i]));
                call += text;
            }
        } else if (message == kMimGap) {
            call = "gap";
        }
        // A message of any other kind is stored as an empty string, so it shows up in the
        // comparison instead of passing unnoticed.
        std::lock_guard<std::mutex> hold(self->mutex);
        self->calls.push_back(call);
        self->changed.notify_all();
    }

    std::vector<std::string> WaitFor(std::size_t n) {
        std::unique_lock<std::mutex> hold(mutex);
        // Gives up after five seconds and returns what has arrived, so a lost message fails the
        // comparison instead of hanging the test. Calls are never cleared, so n counts from the
        // start of the test.
        changed.wait_for(hold, std::chrono::seconds(5), [&] { return calls.size() >= n; });
        return calls;
    }
};

// Every test gets a started port with two 128-byte SysEx buffers, registered under number 3, and
// an encoder to make events from raw bytes.
class SequencerInputsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GE(snd_midi_event_new(16, &encoder), 0);
        port =
            std::make_shared<InputPort>(&Heard::Callback, reinterpret_cast<std::uintptr_t>(&heard));
        port->Begin(1);
        for (auto& h : headers) {
            // The header's distance from the start of the array picks its own row of data.
            h.lpData = data[&h - headers];
            h.dwBufferLength = sizeof data[0];
            // The header is marked prepared before it is handed to the port. Headers and data are
            // fixture members because the port uses them after SetUp returns.
            UpdateHeaderFlags(&h, kHeaderPrepared, 0);
            port->AddBuffer(&h);
        }
        port->Start();
        ASSERT_TRUE(inputs.Add(kPort, port));
    }
    void TearDown() override {
        // Unregistering comes first so that no event can be routed to the port once it is shut.
        inputs.Remove(kPort);
        port->Shut();
        snd_midi_event_free(encoder);
    }

    // The message as the sequencer delivers it to our port.
    SequencerInputs::Outcome Arrive(const Bytes& m, int dest_port = kPort) {
        snd_seq_event_t ev;
        EXPECT_TRUE(MessageToEvent(encoder, m.data(), m.size(), &ev));
        // The destination is set after encoding because the MIDI bytes carry no port number.
        // Handle uses it to choose the input.
        ev.dest.port = static_cast<unsigned char>(dest_port);
        return inputs.Handle(ev);
    }

    static constexpr int kPort = 3;
    snd_midi_event_t* encoder = nullptr;
    Heard heard;
    std::shared_ptr<InputPort> port;
    MidiHeader headers[2];
    char data[2][128];
    SequencerInputs inputs;
};

// Each message the bridge sends or reads, made into an event and read back: the same bytes,
// every message with its status byte.
TEST_F(SequencerInputsTest, MessagesComeBackAsTheyWereSent) {
    const std::vector<Bytes> sent = {
        {0xB0, 99, 0},
        {0xB0, 98, 3},
        {0xB0, 6, 64},
        {0xB0, 38, 1},  // an NRPN fader move
        {0x90, 60, 127},
        {0x90, 60, 0},
        {0xC2, 5},
        {0xE0, 0, 64},
        {0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x10, 0x20, 0x03, 0x00, 0xF7},  // an MSC SET
    };
    for (const auto& m : sent)
        EXPECT_EQ(Arrive(m), SequencerInputs::Outcome::kQueued);
    // Two-byte messages leave the top byte zero: C2 05 gives 0005C2. The SysEx comes through a
    // buffer, in order with the short messages.
    EXPECT_EQ(
        heard.WaitFor(sent.size()),
        (std::vector<std::string>{"0063B0", "0362B0", "4006B0", "0126B0", "7F3C90", "003C90",
                                  "0005C2", "4000E0", "sysex F0 7F 7F 02 01 06 10 20 03 00 F7"}));
}

// The kernel clears the client's whole queue on an overrun, announcements of devices coming and
// going with the MIDI: the overrun is news, so the device watch looks.
TEST_F(SequencerInputsTest, AnOverrunStartsTheNextMessageAfterAGapAndIsNews) {
    Arrive({0xB0, 99, 0});
    Arrive({0xB0, 98, 3});
    EXPECT_FALSE(inputs.TakeNews());
    inputs.Overrun();  // the value bytes of that move were dropped
    Arrive({0xB0, 99, 0});
    EXPECT_EQ(heard.WaitFor(4), (std::vector<std::string>{"0063B0", "0362B0", "gap", "0063B0"}));
    EXPECT_TRUE(inputs.TakeNews()) << "a device announced during the overrun goes unnoticed";
    EXPECT_FALSE(inputs.TakeNews());
}

TEST_F(SequencerInputsTest, NewsTimingAndStrayEventsAreToldApart) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    for (int type : {SND_SEQ_EVENT_PORT_START, SND_SEQ_EVENT_PORT_EXIT, SND_SEQ_EVENT_CLIENT_EXIT,
                     SND_SEQ_EVENT_PORT_UNSUBSCRIBED}) {
        ev.type = static_cast<snd_seq_event_type_t>(type);
        EXPECT_EQ(inputs.Handle(ev), SequencerInputs::Outcome::kNews) << type;
        // The news is taken on each pass, so every event type has to raise it afresh.
        EXPECT_TRUE(inputs.TakeNews());
        EXPECT_FALSE(inputs.TakeNews());  // taken once
    }
    EXPECT_EQ(Arrive({0xF8}), SequencerInputs::Outcome::kIgnored);  // clock
    EXPECT_EQ(Arrive({0xFE}), SequencerInputs::Outcome::kIgnored);  // active sensing
    // No input is registered under number 4, so the note is dropped, unlike the clock above, which
    // is ignored at a port that exists.
    EXPECT_EQ(Arrive({0x90, 60, 1}, kPort + 1), SequencerInputs::Outcome::kDropped);
    inputs.Remove(kPort);
    EXPECT_EQ(Arrive({0x90, 60, 1}), SequencerInputs::Outcome::kDropped);
    // Neither ignored nor dropped events count as news.
    EXPECT_FALSE(inputs.TakeNews());
}

TEST(SequencerEvents, MessagesThatMakeNoEventAreRefused) {
    snd_midi_event_t* encoder = nullptr;
    ASSERT_GE(snd_midi_event_new(16, &encoder), 0);
    snd_seq_event_t ev;
    const unsigned char partial[] = {0x90, 60};  // a note without its velocity
    const unsigned char data_only[] = {60, 1};
    EXPECT_FALSE(MessageToEvent(encoder, partial, sizeof partial, &ev));
    // The encoder is shared with the call before. Had it kept the unfinished 90 3C, the byte 60
    // would complete a note, so this also checks that nothing carries over between messages.
    EXPECT_FALSE(MessageToEvent(encoder, data_only, sizeof data_only, &ev));
    // A length of zero is refused too, even with a valid pointer.
    EXPECT_FALSE(MessageToEvent(encoder, partial, 0, &ev));
    snd_midi_event_free(encoder);
}

}  // namespace
}  // namespace surfmix::midi
