// The real ALSA layer against a kernel's sequencer: the test machine's console interface (a
// virtual raw MIDI card) and its BCF2000 (a USB MIDI gadget), each played from its far side, the
// raw MIDI device. Skipped where there is no sequencer; the tests that unplug the surface need
// SURFMIX_GADGET, the machine's gadget script.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/trace.h"
#include "drivers/device_platform.h"
#include "midi/discovery.h"

namespace surfmix::midi {
namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> messages;  // short ones packed back into bytes; SysEx whole
    std::size_t gaps = 0;
    std::size_t before_first_gap = 0;

    static void Callback(MidiHandle, std::uint32_t message, std::uintptr_t instance,
                         std::uintptr_t param1, std::uintptr_t) {
        auto* self = reinterpret_cast<Heard*>(instance);
        std::lock_guard<std::mutex> hold(self->mutex);
        if (message == kMimData) {
            const auto p = static_cast<std::uint32_t>(param1);
            Bytes b;
            for (std::size_t i = 0; i < ShortMessageLength(p & 0xFF); ++i)
                b.push_back(static_cast<unsigned char>(p >> (8 * i)));
            self->messages.push_back(b);
        } else if (message == kMimLongData) {
            auto* h = reinterpret_cast<MidiHeader*>(param1);
            self->messages.emplace_back(h->lpData, h->lpData + h->dwBytesRecorded);
        } else if (message == kMimGap) {
            if (self->gaps++ == 0) self->before_first_gap = self->messages.size();
        }
        self->changed.notify_all();
    }

    template <typename Done>
    bool WaitUntil(Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, limit, [&] { return done(*this); });
    }
};

std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* f = popen(command.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, f) != nullptr)
            out += buf;
        pclose(f);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

const char* Gadget() {
    return std::getenv("SURFMIX_GADGET");
}

template <typename Done>
bool Within(std::chrono::milliseconds limit, Done done) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void WriteAll(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

// Opens a device's far side for reading and writing. Its input starts at the first poll (until
// then the device drops what it is sent), as a surface listens from power-on.
int OpenRaw(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 0);
    }
    return fd;
}

// Reads from a raw MIDI device until `n` bytes came or 10 s passed.
Bytes ReadRaw(int fd, std::size_t n) {
    Bytes got;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (got.size() < n && Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        unsigned char buf[256];
        const ssize_t k = read(fd, buf, sizeof buf);
        if (k > 0) got.insert(got.end(), buf, buf + k);
    }
    return got;
}

Bytes Nrpn(int fader, int value) {
    return {0xB0, 99, 0,
            0xB0, 98, static_cast<unsigned char>(fader),
            0xB0, 6,  static_cast<unsigned char>(value >> 7),
            0xB0, 38, static_cast<unsigned char>(value & 0x7F)};
}

std::vector<std::string> Names(MidiDriver& d, bool inputs) {
    std::vector<std::string> names;
    const unsigned n = inputs ? d.InCount() : d.OutCount();
    for (unsigned i = 0; i < n; ++i)
        names.push_back(inputs ? d.InName(static_cast<int>(i)) : d.OutName(static_cast<int>(i)));
    return names;
}

class AlsaSeqTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access("/dev/snd/seq", R_OK | W_OK) != 0) GTEST_SKIP() << "no ALSA sequencer here";
        driver = MakeAlsaDriver(0x5100);
        SetDriver(driver.get());
        ins = Names(*driver, true);
        outs = Names(*driver, false);
        for (const auto& n : ins)
            std::printf("input:  %s\n", n.c_str());
        for (const auto& n : outs)
            std::printf("output: %s\n", n.c_str());
    }
    void TearDown() override {
        for (MidiHandle h : opened_in) {
            driver->InStop(h);
            driver->InReset(h);
            driver->InClose(h);
        }
        for (MidiHandle h : opened_out)
            driver->OutClose(h);
        SetDriver(nullptr);
    }

    MidiHandle OpenIn(int index, Heard& heard, bool buffers = false) {
        MidiHandle h = 0;
        EXPECT_EQ(
            driver->InOpen(&h, index, &Heard::Callback, reinterpret_cast<std::uintptr_t>(&heard)),
            kNoError);
        if (h == 0) return 0;
        if (buffers) {
            for (auto& header : headers) {
                header.lpData = data[&header - headers];
                header.dwBufferLength = sizeof data[0];
                driver->InPrepareHeader(h, &header);
                driver->InAddBuffer(h, &header);
            }
        }
        EXPECT_EQ(driver->InStart(h), kNoError);
        opened_in.push_back(h);
        return h;
    }
    MidiHandle OpenOut(int index) {
        MidiHandle h = 0;
        EXPECT_EQ(driver->OutOpen(&h, index), kNoError);
        if (h != 0) opened_out.push_back(h);
        return h;
    }

    // The console interface as the sequencer lists it, and its raw far side.
    int ConsoleIndex(const std::vector<std::string>& names) {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i].rfind("Virtual Raw MIDI 0-0:VirMIDI 0-0 ", 0) == 0)
                return static_cast<int>(i);
        return -1;
    }

    // Owned here, not by a test's body: the ports close in TearDown, and a reset hands the
    // queued buffers back through the callback.
    Heard& NewHeard() { return heards.emplace_back(); }

    std::list<Heard> heards;
    std::unique_ptr<MidiDriver> driver;
    std::vector<std::string> ins, outs;
    std::vector<MidiHandle> opened_in, opened_out;
    MidiHeader headers[8];
    char data[8][128];
};

// The console's interface named in full (longer than a Windows device name) is found, and so is
// the name an older version stored cut at 31 characters; the surface is found on its first port.
TEST_F(AlsaSeqTest, TheConsoleInterfaceIsFoundByItsWholeNameAndTheSurfaceOnItsFirstPort) {
    const int in = ConsoleIndex(ins);
    const int out = ConsoleIndex(outs);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    const std::string whole = ins[static_cast<std::size_t>(in)];
    EXPECT_GT(whole.size(), 31u) << whole;
    std::vector<std::string> listed_in, listed_out;
    for (int i = 0; i < static_cast<int>(ins.size()); ++i)
        listed_in.push_back(MidiInName(i));
    for (int i = 0; i < static_cast<int>(outs.size()); ++i)
        listed_out.push_back(MidiOutName(i));
    EXPECT_EQ(ChooseConsolePort(listed_in, whole, true), in);
    EXPECT_EQ(ChooseConsolePort(listed_out, outs[static_cast<std::size_t>(out)], false), out);
    EXPECT_EQ(ChooseConsolePort(listed_in, whole.substr(0, 31), true), in);

    const int surface = ChooseSurfacePort(listed_in);
    ASSERT_GE(surface, 0);
    EXPECT_EQ(ins[static_cast<std::size_t>(surface)].rfind("BCF2000:BCF2000 MIDI 1 ", 0), 0u)
        << ins[static_cast<std::size_t>(surface)];
}

// Every road through the layer: the surface's moves in, motor moves out, the console's MSC in
// and out (SysEx through the queued buffers), each played on the device's far side.
TEST_F(AlsaSeqTest, MessagesTravelBothWaysToTheSurfaceAndTheConsole) {
    if (Gadget() == nullptr) GTEST_SKIP() << "SURFMIX_GADGET is not set";
    const std::string surface_raw = Shell(std::string(Gadget()) + " surface");
    const std::string console_raw = Shell(std::string(Gadget()) + " console");
    const int s = ChooseSurfacePort(ins);
    const int so = ChooseSurfacePort(outs);
    const int c = ConsoleIndex(ins);
    const int co = ConsoleIndex(outs);
    ASSERT_TRUE(s >= 0 && so >= 0 && c >= 0 && co >= 0);
    Heard& surface = NewHeard();
    Heard& console = NewHeard();
    OpenIn(s, surface);
    const MidiHandle surface_out = OpenOut(so);
    OpenIn(c, console, true);
    const MidiHandle console_out = OpenOut(co);
    const int sfd = OpenRaw(surface_raw);
    const int cfd = OpenRaw(console_raw);
    ASSERT_GE(sfd, 0) << surface_raw;
    ASSERT_GE(cfd, 0) << console_raw;

    const Bytes move = Nrpn(3, 8000);
    WriteAll(sfd, move);
    ASSERT_TRUE(surface.WaitUntil([](Heard& h) { return h.messages.size() >= 4; }));
    EXPECT_EQ(surface.messages,
              (std::vector<Bytes>{{0xB0, 99, 0}, {0xB0, 98, 3}, {0xB0, 6, 62}, {0xB0, 38, 64}}));

    const Bytes msc = {0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x21, 0x00, 0x40, 0x00, 0xF7};
    WriteAll(cfd, msc);
    ASSERT_TRUE(console.WaitUntil([](Heard& h) { return !h.messages.empty(); }));
    EXPECT_EQ(console.messages.front(), msc);

    for (std::uint32_t m : {0x000C63B0u, 0x007F3C90u})
        EXPECT_EQ(driver->OutShortMsg(surface_out, m), kNoError);
    EXPECT_EQ(ReadRaw(sfd, 6), (Bytes{0xB0, 99, 12, 0x90, 60, 127}));

    MidiHeader out{};
    Bytes sent = msc;
    out.lpData = reinterpret_cast<char*>(sent.data());
    out.dwBufferLength = static_cast<std::uint32_t>(sent.size());
    EXPECT_EQ(driver->OutPrepareHeader(console_out, &out), kNoError);
    EXPECT_EQ(driver->OutLongMsg(console_out, &out), kNoError);
    EXPECT_EQ(ReadRaw(cfd, msc.size()), msc);
    close(sfd);
    close(cfd);
}

// The sequencer drops what it holds for a client that does not read (here: the whole process
// stopped while the surface floods it). The layer says so before the next message, as a gap, and
// as news: the system's announcements were dropped with the input.
TEST_F(AlsaSeqTest, ASequencerOverrunIsAGapBeforeTheNextMessageAndNews) {
    if (Gadget() == nullptr) GTEST_SKIP() << "SURFMIX_GADGET is not set";
    const std::string surface_raw = Shell(std::string(Gadget()) + " surface");
    const int s = ChooseSurfacePort(ins);
    ASSERT_GE(s, 0);
    Heard& heard = NewHeard();
    OpenIn(s, heard);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // our own subscription's news
    driver->TakeDeviceNews();
    Bytes flood;
    for (int i = 0; i < 2000; ++i) {
        const Bytes m = Nrpn(i % 30, (i * 37) % 16384);
        flood.insert(flood.end(), m.begin(), m.end());
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = open(surface_raw.c_str(), O_WRONLY);
        kill(parent, SIGSTOP);
        WriteAll(fd, flood);
        sleep(2);  // the last bytes through the USB bus and into the sequencer
        kill(parent, SIGCONT);
        _exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The gap is told with the next message that gets through: a move sent after the flood.
    const int fd = open(surface_raw.c_str(), O_WRONLY);
    WriteAll(fd, Nrpn(7, 100));
    close(fd);
    ASSERT_TRUE(heard.WaitUntil([](Heard& h) {
        return !h.messages.empty() && h.messages.back() == Bytes{0xB0, 38, 100};
    }));
    std::lock_guard<std::mutex> hold(heard.mutex);
    std::printf("flood of %zu messages: %zu delivered, %zu gap(s), the first after %zu\n",
                flood.size() / 3, heard.messages.size(), heard.gaps, heard.before_first_gap);
    EXPECT_GE(heard.gaps, 1u);
    // The move after the flood comes whole after the gap, so it starts an NRPN of its own.
    ASSERT_GE(heard.messages.size(), 4u);
    EXPECT_LE(heard.before_first_gap, heard.messages.size() - 4);
    EXPECT_LT(heard.messages.size(), flood.size() / 3 + 4);  // some of the flood was lost
    // The announcements went with the input: the overrun itself is news.
    EXPECT_EQ(driver->TakeDeviceNews(), DeviceNews::kChanged);
}

// Unplugged, the surface is news at once (no looking); plugged back, its name is listed again,
// the old port is dead by the layer's word (its subscription went with the device), and the port
// opened again is subscribed and hears it.
TEST_F(AlsaSeqTest, ASurfacePluggedBackIsNewsAndIsSubscribedAgainWhenOpenedAgain) {
    if (Gadget() == nullptr) GTEST_SKIP() << "SURFMIX_GADGET is not set";
    const int s = ChooseSurfacePort(ins);
    const int so = ChooseSurfacePort(outs);
    ASSERT_GE(s, 0);
    Heard& heard = NewHeard();
    const MidiHandle in = OpenIn(s, heard);
    const MidiHandle out = OpenOut(so);
    EXPECT_TRUE(driver->PortAlive(in));
    EXPECT_TRUE(driver->PortAlive(out));
    const std::string name = ins[static_cast<std::size_t>(s)];
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // our own subscriptions' news
    driver->TakeDeviceNews();

    const auto unplugged = Clock::now();
    ASSERT_EQ(std::system((std::string(Gadget()) + " unplug").c_str()), 0);
    EXPECT_TRUE(Within(std::chrono::seconds(10),
                       [&] { return driver->TakeDeviceNews() == DeviceNews::kChanged; }));
    std::printf("unplug told after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - unplugged)
                        .count()));
    EXPECT_FALSE(driver->PortAlive(in));
    EXPECT_EQ(ChooseSurfacePort(Names(*driver, true)), -1);

    ASSERT_EQ(std::system((std::string(Gadget()) + " plug").c_str()), 0);
    EXPECT_TRUE(Within(std::chrono::seconds(10),
                       [&] { return driver->TakeDeviceNews() == DeviceNews::kChanged; }));
    const auto back_in = Names(*driver, true);
    const int s2 = ChooseSurfacePort(back_in);
    ASSERT_GE(s2, 0);
    std::printf("surface was %s, is %s\n", name.c_str(),
                back_in[static_cast<std::size_t>(s2)].c_str());
    EXPECT_FALSE(driver->PortAlive(in));  // listed again, but not subscribed again by itself
    EXPECT_FALSE(driver->PortAlive(out));

    Heard& again = NewHeard();
    const MidiHandle in2 = OpenIn(s2, again);
    const MidiHandle out2 = OpenOut(ChooseSurfacePort(Names(*driver, false)));
    EXPECT_TRUE(driver->PortAlive(in2));
    EXPECT_TRUE(driver->PortAlive(out2));
    const std::string surface_raw = Shell(std::string(Gadget()) + " surface");
    const int fd = OpenRaw(surface_raw);
    ASSERT_GE(fd, 0) << surface_raw;
    WriteAll(fd, Nrpn(1, 5000));
    EXPECT_TRUE(again.WaitUntil([](Heard& h) { return h.messages.size() >= 4; }));
    EXPECT_EQ(driver->OutShortMsg(out2, 0x00403C90u), kNoError);
    EXPECT_EQ(ReadRaw(fd, 3), (Bytes{0x90, 60, 64}));
    close(fd);
}

// Bytes read from a raw MIDI device as they come, each stamped with when it came.
struct Stamped {
    Clock::time_point at;
    std::size_t bytes;
};
std::vector<Stamped> ReadStamped(int fd, std::size_t n, std::chrono::milliseconds limit) {
    std::vector<Stamped> got;
    std::size_t total = 0;
    const auto until = Clock::now() + limit;
    while (total < n && Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        unsigned char buf[256];
        const ssize_t k = read(fd, buf, sizeof buf);
        if (k <= 0) continue;
        got.push_back({Clock::now(), static_cast<std::size_t>(k)});
        total += static_cast<std::size_t>(k);
    }
    return got;
}

// The most bytes any window received beyond what a DIN line carries in it.
double MostAboveTheLine(const std::vector<Stamped>& got) {
    double most = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        std::size_t bytes = 0;
        for (std::size_t j = i; j < got.size(); ++j) {
            bytes += got[j].bytes;
            const double s = std::chrono::duration<double>(got[j].at - got[i].at).count();
            most = std::max(most, static_cast<double>(bytes) - 3125.0 * s);
        }
    }
    return most;
}

// The console's output on a USB MIDI interface (the second gadget) is paced as its DIN line, and
// says so once; on the virtual raw MIDI card (a software port) it is not. A send waiting for the
// line ends at once when the port closes.
TEST_F(AlsaSeqTest, TheConsoleOutputIsPacedAsTheDinLineOnlyOnAHardwarePort) {
    if (Gadget() == nullptr) GTEST_SKIP() << "SURFMIX_GADGET is not set";
    std::vector<std::string> said;
    std::mutex said_mutex;
    SetTraceSink([&](const std::string& line) {
        std::lock_guard<std::mutex> hold(said_mutex);
        said.push_back(line);
    });
    int interface = -1;
    for (std::size_t i = 0; i < outs.size(); ++i)
        if (outs[i].rfind("Console MIDI:", 0) == 0) interface = static_cast<int>(i);
    const int virtual_card = ConsoleIndex(outs);
    ASSERT_GE(interface, 0) << "no console interface gadget";
    ASSERT_GE(virtual_card, 0);
    constexpr int kSets = 60;
    const Bytes msc = {0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x21, 0x00, 0x40, 0x00, 0xF7};
    const double line_s = kSets * msc.size() / 3125.0;
    struct Road {
        int index;
        std::string far_side;
        bool paced;
    } roads[] = {{interface, Shell(std::string(Gadget()) + " interface"), true},
                 {virtual_card, Shell(std::string(Gadget()) + " console"), false}};
    for (const Road& road : roads) {
        driver->SetNextPortRole("console out");
        const MidiHandle out = OpenOut(road.index);
        ASSERT_NE(out, 0u);
        const int fd = OpenRaw(road.far_side);
        ASSERT_GE(fd, 0) << road.far_side;
        std::vector<Stamped> got;
        std::thread reader(
            [&] { got = ReadStamped(fd, kSets * msc.size(), std::chrono::seconds(20)); });
        Bytes sent = msc;
        MidiHeader h{};
        h.lpData = reinterpret_cast<char*>(sent.data());
        h.dwBufferLength = static_cast<std::uint32_t>(sent.size());
        driver->OutPrepareHeader(out, &h);
        const auto start = Clock::now();
        for (int i = 0; i < kSets; ++i)
            ASSERT_EQ(driver->OutLongMsg(out, &h), kNoError);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        reader.join();
        close(fd);
        std::size_t total = 0;
        for (const auto& g : got)
            total += g.bytes;
        EXPECT_EQ(total, kSets * msc.size()) << outs[static_cast<std::size_t>(road.index)];
        const double above = MostAboveTheLine(got);
        std::printf(
            "%s: %d MSC SET handed over in %.0f ms (the line's time %.0f ms); at most "
            "%.0f bytes above the line's in any window\n",
            outs[static_cast<std::size_t>(road.index)].c_str(), kSets, took * 1000, line_s * 1000,
            above);
        if (road.paced) {
            EXPECT_GE(took, line_s - 33 / 3125.0 - 0.001);
            EXPECT_LE(above, 64.0);
        } else {
            EXPECT_LT(took, line_s / 2) << "a software port was paced";
        }
        std::lock_guard<std::mutex> hold(said_mutex);
        const std::string want = road.paced ? "MIDI: pacing console out as a DIN line"
                                            : "MIDI: not pacing console out: ";
        EXPECT_EQ(std::count_if(said.begin(), said.end(),
                                [&](const std::string& l) { return l.rfind(want, 0) == 0; }),
                  1)
            << testing::PrintToString(said);
        said.clear();
    }

    // Closed while its sender waits for the line: the send ends at once.
    driver->SetNextPortRole("console out");
    MidiHandle out = 0;
    ASSERT_EQ(driver->OutOpen(&out, interface), kNoError);
    std::atomic<bool> sending{true};
    Clock::time_point ended;
    std::thread sender([&] {
        Bytes sent = msc;
        MidiHeader h{};
        h.lpData = reinterpret_cast<char*>(sent.data());
        h.dwBufferLength = static_cast<std::uint32_t>(sent.size());
        driver->OutPrepareHeader(out, &h);
        while (driver->OutLongMsg(out, &h) == kNoError) {
        }
        ended = Clock::now();
        sending = false;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(sending.load());
    const auto closed = Clock::now();
    EXPECT_EQ(driver->OutClose(out), kNoError);
    sender.join();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ended - closed).count();
    std::printf("a send waiting for the line ended %lld ms after the close\n",
                static_cast<long long>(ms));
    EXPECT_LT(ms, 50);
    SetTraceSink(nullptr);
}

}  // namespace
}  // namespace surfmix::midi
