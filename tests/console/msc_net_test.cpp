// The console's MSC over the network on an in-memory network, with the translation and the
// dispatcher of the real program behind it.
#include "console/msc_net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/trace.h"
#include "tests/console/fake_datagrams.h"
#include "tests/translate/translate_fixture.h"

namespace surfmix::testing {
namespace {

constexpr std::uint16_t kConsoleIn = 6004;   // where the bridge sends
constexpr std::uint16_t kConsoleOut = 6005;  // where the bridge listens

Bytes Datagram(const Bytes& sysex, std::uint32_t length) {
    Bytes d = {'G', 'M', 'A', 0, 'M', 'S', 'C', 0};
    for (int i = 0; i < 4; ++i)
        d.push_back(static_cast<std::uint8_t>((length >> (8 * i)) & 0xFF));
    d.insert(d.end(), sysex.begin(), sysex.end());
    return d;
}
Bytes Whole(const Bytes& sysex) {
    return Datagram(sysex, static_cast<std::uint32_t>(12 + sysex.size()));
}

class MscNetTest : public PortFixture {
  protected:
    void SetUp() override {
        PortFixture::SetUp();
        SetTraceSink([this](const std::string& line) {
            std::lock_guard<std::mutex> hold(trace_mutex_);
            trace_.push_back(line);
        });
        ConsoleOutName = "MSC over Ethernet, port 6004";
        ConsoleInName = "MSC over Ethernet, port 6005";
        ConsoleAddress = "10.0.0.5";
    }
    void TearDown() override {
        StopMscOverEthernet();
        SetTraceSink(nullptr);
        PortFixture::TearDown();
    }
    int TraceCount(const std::string& part) {
        std::lock_guard<std::mutex> hold(trace_mutex_);
        return static_cast<int>(std::count_if(trace_.begin(), trace_.end(), [&](const auto& l) {
            return l.find(part) != std::string::npos;
        }));
    }
    void Pass(std::uint32_t after_ms) {
        g_ticks += after_ms;
        MscOverEthernetPass();
    }
    static ControlEvent Move(int page, int fader, int level) {
        ControlEvent e;
        e.MscRequested = 1;
        e.MscPage = static_cast<std::int16_t>(page);
        e.MscFader = static_cast<std::int8_t>(fader);
        e.MscValue = static_cast<std::int16_t>(level);
        return e;
    }

    FakeNetwork net_;
    std::mutex trace_mutex_;
    std::vector<std::string> trace_;
};

TEST_F(MscNetTest, EachSetGoesAsOneDatagramToTheConsoleAndNotesGoNowhere) {
    StartMscOverEthernet(net_);
    ASSERT_TRUE(MscOutOverEthernet());
    HandleEvent(Move(1, 3, 0x1234));
    HandleEvent(Move(2, 30, 16383));
    ControlEvent note;
    note.ForwardMessage = PackShortMessage(60, 127, 14);
    HandleEvent(note);
    HandleEvent(note);

    const auto sent = net_.Sent();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& d : sent) {
        EXPECT_EQ(d.address, Ipv4(10, 0, 0, 5));
        EXPECT_EQ(d.port, kConsoleIn);
    }
    // Page 1 byte for byte as on the cable; control bytes fader - 1 and page.
    EXPECT_EQ(sent[0].bytes,
              Whole({0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x02, 0x01, 0x34, 0x24, 0xF7}));
    EXPECT_EQ(sent[1].bytes,
              Whole({0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 29, 0x02, 0x7F, 0x7F, 0xF7}));
    // Nothing reached the console's MIDI output, and the notes' absence is said once.
    EXPECT_TRUE(driver_.SentTo(kConsole).empty());
    EXPECT_EQ(TraceCount("buttons and encoders are not sent"), 1);
    EXPECT_EQ(MscOverEthernetCounts().sent, 2u);
}

TEST_F(MscNetTest, TheConsolesDatagramsTakeTheRoadOfItsMidiInputAndNothingElseDoes) {
    StartMscOverEthernet(net_);
    ASSERT_TRUE(net_.Bound(kConsoleOut));
    // The hand's level goes out at tick 1000; the console's answer 40 ms later is its echo.
    HandleEvent(Move(1, 3, 0x1234));
    g_ticks += 40;
    const std::uint32_t console = Ipv4(10, 0, 0, 5);
    ASSERT_TRUE(net_.Deliver(kConsoleOut, console, Whole(ConsoleSet(1, 3, 0x1234))));
    // The other writer's form: the size less one, a zero byte between the value and the F7.
    Bytes padded = ConsoleSet(2, 5, 777);
    padded.insert(padded.end() - 1, 0x00);
    ASSERT_TRUE(net_.Deliver(kConsoleOut, console,
                             Datagram(padded, static_cast<std::uint32_t>(12 + padded.size() - 1))));
    // Another sender, and garbage from the console's own address: dropped.
    ASSERT_TRUE(net_.Deliver(kConsoleOut, Ipv4(10, 0, 0, 6), Whole(ConsoleSet(1, 4, 5000))));
    Bytes lying = Whole(ConsoleSet(1, 6, 5000));
    lying[8] = 200;
    Bytes negative = Whole(ConsoleSet(1, 7, 5000));
    negative[8] = negative[9] = negative[10] = negative[11] = 0xFF;
    for (const Bytes& bad : {Bytes{1, 2, 3}, Bytes(4000, 0xF0), lying, negative,
                             Whole({0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 7, 1, 1, 1})}) {
        ASSERT_TRUE(net_.Deliver(kConsoleOut, console, bad));
    }
    net_.WaitTaken();

    EXPECT_EQ(Load(FaderStore[2]), 0x1234);
    EXPECT_EQ(Load(FaderStore[30 + 4]), 777);
    for (int executor : {3, 5, 6})
        EXPECT_EQ(Load(FaderStore[executor]), 0) << executor;
    const auto queued = Queued();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].FeedbackExecutor, 2);
    EXPECT_EQ(queued[0].FeedbackValue, 0x1234);
    EXPECT_EQ(queued[0].FeedbackEcho, kEchoOfLatestSend);  // stamped when it came
    EXPECT_EQ(queued[1].FeedbackExecutor, 34);
    EXPECT_EQ(queued[1].FeedbackEcho, kEchoNone);

    const MscNetCounts c = MscOverEthernetCounts();
    EXPECT_EQ(c.taken, 2u);
    EXPECT_EQ(c.from_elsewhere, 1u);
    EXPECT_EQ(c.malformed[static_cast<int>(net::DatagramFault::kShort)], 1u);
    EXPECT_EQ(c.malformed[static_cast<int>(net::DatagramFault::kTooBig)], 1u);
    EXPECT_EQ(c.malformed[static_cast<int>(net::DatagramFault::kLength)], 2u);
    EXPECT_EQ(c.malformed[static_cast<int>(net::DatagramFault::kNoSysEx)], 1u);
    EXPECT_EQ(c.Dropped(), 6u);
}

TEST_F(MscNetTest, AConsoleOnThisMachineMaySendFromAnyOfItsAddresses) {
    ConsoleAddress = "localhost";
    net_.AddLocal(Ipv4(127, 0, 0, 1));
    net_.AddLocal(Ipv4(192, 168, 1, 7));
    StartMscOverEthernet(net_);
    ASSERT_TRUE(net_.Deliver(kConsoleOut, Ipv4(192, 168, 1, 7), Whole(ConsoleSet(1, 1, 100))));
    ASSERT_TRUE(net_.Deliver(kConsoleOut, Ipv4(127, 0, 0, 1), Whole(ConsoleSet(1, 2, 200))));
    // A flood from a stranger: each dropped, and the system asked about it once, not each time.
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(net_.Deliver(kConsoleOut, Ipv4(192, 168, 1, 8), Whole(ConsoleSet(1, 3, 300))));
    net_.WaitTaken();
    EXPECT_EQ(Load(FaderStore[0]), 100);
    EXPECT_EQ(Load(FaderStore[1]), 200);
    EXPECT_EQ(Load(FaderStore[2]), 0);
    EXPECT_EQ(MscOverEthernetCounts().from_elsewhere, 300u);
    EXPECT_EQ(net_.LocalLookups(), 2);  // 127.0.0.1 is the console's own address
    // Sent to the loopback, as the settings name it.
    HandleEvent(Move(1, 1, 5));
    ASSERT_EQ(net_.Sent().size(), 1u);
    EXPECT_EQ(net_.Sent()[0].address, Ipv4(127, 0, 0, 1));
}

TEST_F(MscNetTest, SocketFailuresAreSaidOnceRetriedAtTheWatchsPaceAndSaidAgainWhenTheyWork) {
    net_.RefusePort(kConsoleOut, true);
    net_.FailSendOpen(true);
    StartMscOverEthernet(net_);
    EXPECT_EQ(TraceCount("cannot listen on UDP port 6005"), 1);
    EXPECT_EQ(TraceCount("no socket to send to 10.0.0.5:6004"), 1);
    const int opens = net_.Opens();
    Pass(500);
    EXPECT_EQ(net_.Opens(), opens);  // not before the watch's second
    Pass(500);
    EXPECT_EQ(net_.Opens(), opens + 2);
    EXPECT_EQ(TraceCount("cannot listen"), 1);
    // Meanwhile a move is lost, not sent to a MIDI output.
    HandleEvent(Move(1, 1, 5));
    EXPECT_EQ(MscOverEthernetCounts().unsent, 1u);
    EXPECT_TRUE(driver_.SentTo(kConsole).empty());

    net_.RefusePort(kConsoleOut, false);
    net_.FailSendOpen(false);
    Pass(1000);
    EXPECT_TRUE(net_.Bound(kConsoleOut));
    EXPECT_EQ(TraceCount("(listening again)"), 1);
    EXPECT_EQ(TraceCount("(a socket opened again)"), 1);

    // A send that fails is said once; the next that goes says so.
    net_.FailSends(true);
    HandleEvent(Move(1, 1, 6));
    HandleEvent(Move(1, 1, 7));
    EXPECT_EQ(TraceCount("sending to 10.0.0.5:6004 failed"), 1);
    net_.FailSends(false);
    HandleEvent(Move(1, 1, 8));
    EXPECT_EQ(TraceCount("sending to 10.0.0.5:6004 works again"), 1);
    ASSERT_EQ(net_.Sent().size(), 1u);

    // A receive that fails: said, the socket opened again at the next second, datagrams taken.
    net_.FailReceive(kConsoleOut);
    for (int i = 0; i < 1000 && TraceCount("receiving on UDP port 6005 failed") == 0; ++i)
        SleepMs(1);
    EXPECT_EQ(TraceCount("receiving on UDP port 6005 failed"), 1);
    Pass(1000);
    EXPECT_EQ(TraceCount("(listening again)"), 2);
    ASSERT_TRUE(net_.Deliver(kConsoleOut, Ipv4(10, 0, 0, 5), Whole(ConsoleSet(1, 9, 99))));
    net_.WaitTaken();
    EXPECT_EQ(Load(FaderStore[8]), 99);
}

TEST_F(MscNetTest, MidiNamesLeaveTheConsoleOnItsMidiPorts) {
    ConsoleOutName = "Console MIDI Out";
    ConsoleInName = "Console MIDI In";
    StartMscOverEthernet(net_);
    EXPECT_FALSE(MscOutOverEthernet());
    EXPECT_FALSE(MscInOverEthernet());
    HandleEvent(Move(1, 3, 0x1234));
    EXPECT_TRUE(net_.Sent().empty());
    EXPECT_EQ(driver_.SentTo(kConsole).size(), 1u);
    EXPECT_EQ(net_.Opens(), 0);
}

}  // namespace
}  // namespace surfmix::testing
