// Latency of the console's MSC over Ethernet with the dispatcher thread live, beside a plain UDP
// forwarder written for this bench, in one run on loopback. Prints percentiles in microseconds.
//
// Out: from the surface callback's entry with the last message of an NRPN sequence to the
// datagram in the console's socket. In: from the console's datagram sent to the motor-fader
// message handed to the surface's output (the in-memory driver). Forwarder: a datagram sent to a
// thread that receives it and sends it on, to the datagram in the bench's socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/translate/bench_bridge.h"
#include "console/datagram_api.h"
#include "console/msc_datagram.h"
#include "console/msc_net.h"
#include "core/state.h"
#include "drivers/fake/device_fake.h"
#include "translate/dispatcher.h"
#include "translate/midi_in.h"

namespace {

using namespace surfmix;
using Clock = std::chrono::steady_clock;

// Ports of this bench alone.
constexpr std::uint16_t kConsoleIn = 6034;   // the console's socket: the bridge sends here
constexpr std::uint16_t kConsoleOut = 6035;  // the bridge listens here
constexpr std::uint16_t kForwarderIn = 6036;
constexpr std::uint16_t kForwarderOut = 6037;
constexpr int kEvents = 20000;

double Micros(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

struct Figures {
    double p50 = 0;
    double p99 = 0;
};

Figures Report(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&v](double q) { return v[static_cast<size_t>(q * (v.size() - 1))]; };
    std::printf("%-40s n=%-6zu p50=%7.1f us  p90=%7.1f us  p99=%7.1f us  max=%8.1f us\n", what,
                v.size(), at(0.50), at(0.90), at(0.99), v.back());
    return {at(0.50), at(0.99)};
}

int BoundSocket(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    return fd;
}

void SendTo(int fd, const void* data, std::size_t size, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// The reference: receive a datagram, send it on, nothing else.
struct Forwarder {
    int in = BoundSocket(kForwarderIn);
    int out = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::thread thread{[this] {
        std::uint8_t data[256];
        for (;;) {
            const ssize_t n = ::recv(in, data, sizeof data, 0);
            if (n <= 0) return;  // the empty datagram of the end
            SendTo(out, data, static_cast<std::size_t>(n), kForwarderOut);
        }
    }};
    ~Forwarder() {
        SendTo(out, "", 0, kForwarderIn);
        thread.join();
        ::close(in);
        ::close(out);
    }
};

// The in-memory driver, with the moment each message was handed to the surface's output noted
// outside its lock, so the bench's look at it takes no lock the dispatcher needs.
struct StampingDriver : midi::FakeMidiDriver {
    std::atomic<int> surface_sends{0};
    std::atomic<Clock::rep> last_surface_send{0};
    midi::MidiResult OutShortMsg(midi::MidiHandle port, std::uint32_t message) override {
        const midi::MidiResult r = FakeMidiDriver::OutShortMsg(port, message);
        if (port == midi::SurfaceOut.load()) {
            last_surface_send.store(Clock::now().time_since_epoch().count(),
                                    std::memory_order_relaxed);
            surface_sends.fetch_add(1, std::memory_order_release);
        }
        return r;
    }
};

std::vector<std::uint8_t> ConsoleSetDatagram(int executor, int value) {
    const std::uint8_t set[11] = {0xF0,
                                  0x7F,
                                  0x7F,
                                  0x02,
                                  0x01,
                                  0x06,
                                  static_cast<std::uint8_t>(executor - 1),
                                  1,
                                  static_cast<std::uint8_t>(value & 0x7F),
                                  static_cast<std::uint8_t>((value >> 7) & 0x7F),
                                  0xF7};
    std::vector<std::uint8_t> d(net::kMscDatagramMax);
    d.resize(net::BuildMscDatagram(set, sizeof set, d.data(), d.size()));
    return d;
}

}  // namespace

int main() {
    StampingDriver driver;
    bench::OpenBenchPorts(driver, MidiInProc, nullptr);
    bench::SetSurfaceFaderRange();
    ConsoleAddress = "127.0.0.1";
    ConsoleOutName = "MSC over Ethernet, port " + std::to_string(kConsoleIn);
    ConsoleInName = "MSC over Ethernet, port " + std::to_string(kConsoleOut);
    const int console = BoundSocket(kConsoleIn);
    StartMscOverEthernet(net::PlatformDatagrams());
    std::thread dispatcher(DispatcherThread, 0);
    Forwarder forwarder;
    const int bench = BoundSocket(kForwarderOut);
    std::uint8_t data[256];

    // Taken in turns, so that each road meets the same machine.
    std::vector<double> out, in, plain;
    for (int i = 0; i < kEvents; ++i) {
        // Out: fader i % 15 (executor 1..15), the hand's move.
        const int fader = i % 15;
        const int raw = 1000 + (i * 7) % 14383;
        driver.DeliverNow(bench::kSurface, midi::kMimData, 0xB0 | (99 << 8), 0);
        driver.DeliverNow(bench::kSurface, midi::kMimData, 0xB0 | (98 << 8) | (fader << 16), 0);
        driver.DeliverNow(bench::kSurface, midi::kMimData, 0xB0 | (6 << 8) | ((raw >> 7) << 16), 0);
        auto t0 = Clock::now();
        driver.DeliverNow(bench::kSurface, midi::kMimData, 0xB0 | (38 << 8) | ((raw & 0x7F) << 16),
                          0);
        if (::recv(console, data, sizeof data, 0) <= 0) return 1;
        out.push_back(Micros(t0, Clock::now()));

        // In: executors 16..30, which no hand holds off; each level differs from the last.
        const int executor = 16 + i % 15;
        const auto d = ConsoleSetDatagram(executor, 2000 + (i % 2) * 8000 + i % 997);
        const int before = driver.surface_sends.load();
        t0 = Clock::now();
        SendTo(console, d.data(), d.size(), kConsoleOut);
        // The coarse message and the four of the motor: the last is the motor's move.
        while (driver.surface_sends.load(std::memory_order_acquire) < before + 5)
            std::this_thread::yield();
        in.push_back(
            Micros(t0, Clock::time_point(Clock::duration(driver.last_surface_send.load()))));
        if (i % 1000 == 999) driver.ClearSent();

        // The forwarder, the same datagram.
        t0 = Clock::now();
        SendTo(bench, d.data(), d.size(), kForwarderIn);
        if (::recv(bench, data, sizeof data, 0) <= 0) return 1;
        plain.push_back(Micros(t0, Clock::now()));
    }
    std::printf("MSC over Ethernet on loopback, %d of each, taken in turns:\n", kEvents);
    const Figures f_out = Report("out: fader move -> datagram", out);
    const Figures f_in = Report("in: console datagram -> motor message", in);
    const Figures f_plain = Report("plain UDP forwarder (reference)", plain);
    std::printf("p50 against the forwarder: out %.2fx, in %.2fx; p99 out %.1f us, in %.1f us\n",
                f_out.p50 / f_plain.p50, f_in.p50 / f_plain.p50, f_out.p99, f_in.p99);
    const MscNetCounts c = MscOverEthernetCounts();
    std::printf("datagrams: %llu sent, %llu taken, %llu dropped\n",
                static_cast<unsigned long long>(c.sent), static_cast<unsigned long long>(c.taken),
                static_cast<unsigned long long>(c.Dropped()));

    Store(StopRequested, 1u);
    QueueSignal.Release();
    dispatcher.join();
    StopMscOverEthernet();
    driver.InStop(midi::SurfaceIn.load());
    driver.InClose(midi::SurfaceIn.load());
    driver.WaitIdle();
    ::close(console);
    ::close(bench);
    return 0;
}
