// The bridge's added latency on Windows, through its real winmm layer under Wine: the shipped
// Surfmix.exe against the simulator, its MIDI through the test MIDI driver, which stamps each
// input as it hands it to the program's callback and each output as the program hands it over.
// Both stamps come from the driver's one clock, so their difference is the program's own time:
//   fader move -> MSC SET            the last NRPN controller in, the long message out
//   console SET -> surface message   the SysEx buffer returned, the first short message out
// Prints p50, p99 and the maximum. Run it with bench/windows/run.sh (Xvfb, Wine, port 30000).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/windows/bench_program.h"
#include "tests/system/windows_harness.h"
#include "tools/sim/console_model.h"
#include "tools/sim/midi_link_host.h"
#include "tools/sim/midi_sim.h"

namespace {

using namespace surfmix::sim;
using namespace std::chrono_literals;

constexpr const char* kConsoleIn = "In From MIDI Yoke:  2";
constexpr int kSamples = 1000;

// What the surface receives, with the driver's stamps.
struct SurfaceRecord {
    std::mutex mutex;
    std::vector<std::uint64_t> stamps;
    std::vector<std::uint64_t> Since(std::size_t from) {
        std::lock_guard<std::mutex> hold(mutex);
        return std::vector<std::uint64_t>(stamps.begin() + static_cast<std::ptrdiff_t>(from),
                                          stamps.end());
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> hold(mutex);
        return stamps.size();
    }
};

void Print(const char* what, std::vector<double> us) {
    if (us.empty()) {
        std::printf("%-34s no samples\n", what);
        return;
    }
    std::sort(us.begin(), us.end());
    std::printf("%-34s p50 %7.1f us   p99 %7.1f us   max %8.1f us   (%zu samples)\n", what,
                us[us.size() / 2], us[us.size() * 99 / 100], us.back(), us.size());
}

template <typename Predicate>
bool Eventually(Predicate p, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!p()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

int main() {
    MidiLinkHost link;
    std::string error;
    if (!link.Start(0, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    SurfaceRecord surface;
    auto surface_ports =
        link.Open("BCF2000", "BCF2000", [&](const Bytes&, Clock::time_point, std::uint64_t stamp) {
            std::lock_guard<std::mutex> hold(surface.mutex);
            surface.stamps.push_back(stamp);
        });
    ConsoleModelOptions options;
    options.link = &link;
    ConsoleModel console(options);
    if (surface_ports == nullptr || !console.Start(&error)) {
        std::fprintf(stderr, "cannot start the simulator: %s\n", error.c_str());
        return 1;
    }
    surfmix::wintest::Program program;
    if (!surfmix::bench::StartBenchProgram(program, link.Port())) return 1;
    std::this_thread::sleep_for(500ms);  // the set-up's answers have moved the faders

    std::vector<double> fader_us;
    for (int i = 0; i < kSamples; ++i) {
        size_t before = console.Midi().Sets().size();
        auto move = FaderMove(5, 2000 + (i % 1000) * 10);
        std::uint64_t in = 0;
        for (const Bytes& m : move)
            in = link.SendStamped("BCF2000", m, 2000);
        if (in == 0 || !console.Midi().WaitForSets(before + 1, 2000)) continue;
        std::uint64_t out = console.Midi().Sets()[before].stamp;
        fader_us.push_back(static_cast<double>(out - in) / 1000.0);
        std::this_thread::sleep_for(2ms);
    }

    std::this_thread::sleep_for(300ms);  // past the hold-off of the last move
    std::vector<double> console_us;
    for (int i = 0; i < kSamples; ++i) {
        size_t before = surface.Count();
        std::uint64_t in = link.SendStamped(kConsoleIn, MscSet({1, 8}, (i * 11) % 16384), 2000);
        // The whole answer (four NRPN controllers and the coarse one) before the next SET.
        if (in == 0 || !Eventually([&] { return surface.Count() >= before + 5; }, 2000ms)) continue;
        auto outs = surface.Since(before);
        auto first =
            std::find_if(outs.begin(), outs.end(), [&](std::uint64_t t) { return t >= in; });
        if (first == outs.end()) continue;
        console_us.push_back(static_cast<double>(*first - in) / 1000.0);
        std::this_thread::sleep_for(2ms);
    }

    std::printf(
        "Added latency of Surfmix.exe through winmm under Wine (test MIDI driver stamps)\n");
    Print("fader move -> MSC SET", fader_us);
    Print("console SET -> first surface message", console_us);
    program.Kill();
    console.Stop();
    return 0;
}
