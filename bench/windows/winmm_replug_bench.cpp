// What a long show of a surface plugged in and out costs Surfmix.exe in memory, through its real
// winmm layer under Wine: the shipped program against the simulator, the surface unplugged and
// plugged in again 200 times (between two of the device watch's looks, so each pass closes and
// reopens both its ports). Prints the program's private memory before, along the way and after,
// as the Windows process API gives it and as Linux counts the Wine process's private pages. Run
// it with bench/windows/run.sh build/windows winmm_replug_bench (Xvfb, Wine, port 30000).
#include <windows.h>
// after windows.h
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench/windows/bench_program.h"
#include "tests/system/windows_harness.h"
#include "tools/sim/console_model.h"
#include "tools/sim/midi_link_host.h"

namespace {

using namespace surfmix::sim;
using namespace std::chrono_literals;

constexpr const char* kSurface = "BCF2000";
constexpr int kCycles = 200;

template <typename Predicate>
bool Eventually(Predicate p, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!p()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string ReadWhole(const std::string& path) {
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return {};
    std::string text;
    char chunk[4096];
    DWORD n = 0;
    while (ReadFile(f, chunk, sizeof chunk, &n, nullptr) && n > 0)
        text.append(chunk, n);
    CloseHandle(f);
    return text;
}

// The Linux process that runs the program: the one whose command line names its own folder.
std::string FindUnixProcess(const std::string& folder) {
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA("Z:\\proc\\*", &entry);
    if (find == INVALID_HANDLE_VALUE) return {};
    std::string found;
    do {
        const std::string name = entry.cFileName;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = ReadWhole("Z:\\proc\\" + name + "\\cmdline");
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline.find("Surfmix.exe") != std::string::npos &&
            cmdline.find(folder) != std::string::npos) {
            found = name;
        }
    } while (found.empty() && FindNextFileA(find, &entry));
    FindClose(find);
    return found;
}

// kB of a field of /proc/PID/smaps_rollup, 0 when it cannot be read.
long RollupKb(const std::string& text, const char* field) {
    const std::size_t at = text.find(std::string("\n") + field + ":");
    if (at == std::string::npos) return 0;
    return std::strtol(text.c_str() + at + std::strlen(field) + 2, nullptr, 10);
}

struct Figures {
    double private_usage_mb = 0;  // the process API's private bytes
    double linux_private_mb = 0;  // Private_Clean + Private_Dirty of the Wine process
    double linux_rss_mb = 0;
};

Figures Measure(HANDLE process, const std::string& unix_pid) {
    Figures f;
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                             sizeof counters)) {
        // Windows gives both the same; Wine fills only the older field for another process.
        const SIZE_T bytes = std::max(counters.PrivateUsage, counters.PagefileUsage);
        f.private_usage_mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
    }
    if (!unix_pid.empty()) {
        std::string rollup(1, '\n');
        rollup.append(ReadWhole("Z:\\proc\\" + unix_pid + "\\smaps_rollup"));
        f.linux_private_mb = static_cast<double>(RollupKb(rollup, "Private_Clean") +
                                                 RollupKb(rollup, "Private_Dirty")) /
                             1024.0;
        f.linux_rss_mb = static_cast<double>(RollupKb(rollup, "Rss")) / 1024.0;
    }
    return f;
}

void Print(const char* when, const Figures& f, const Figures& start) {
    std::printf(
        "%-22s private (process API) %8.2f MB (%+7.2f)   Linux private %8.2f MB (%+7.2f)   "
        "RSS %8.2f MB\n",
        when, f.private_usage_mb, f.private_usage_mb - start.private_usage_mb, f.linux_private_mb,
        f.linux_private_mb - start.linux_private_mb, f.linux_rss_mb);
    std::fflush(stdout);
}

}  // namespace

int main() {
    MidiLinkHost link;
    std::string error;
    if (!link.Start(0, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto surface = link.Open(kSurface, kSurface, [](const Bytes&, Clock::time_point, auto) {});
    ConsoleModelOptions options;
    options.link = &link;
    ConsoleModel console(options);
    if (surface == nullptr || !console.Start(&error)) {
        std::fprintf(stderr, "cannot start the simulator: %s\n", error.c_str());
        return 1;
    }
    surfmix::wintest::Program program;
    if (!surfmix::bench::StartBenchProgram(program, link.Port())) return 1;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, program.Pid());
    const std::string unix_pid = FindUnixProcess(program.Folder());
    if (unix_pid.empty())
        std::fprintf(stderr, "the Wine process was not found in /proc: Linux figures left out\n");

    // How often the program opened a port of the surface, by direction.
    auto opened = [&](bool input) {
        int n = 0;
        for (const auto& e : link.PortEvents())
            n += e.input == input && e.opened && e.name == kSurface ? 1 : 0;
        return n;
    };
    // A first cycle brings every lazy allocation of the road in (the trace, Wine's own).
    auto cycle = [&] {
        const int in = opened(true), out = opened(false);
        link.SetPresent(kSurface, false);
        link.SetPresent(kSurface, true);
        return Eventually([&] { return opened(true) > in && opened(false) > out; }, 10000ms);
    };
    if (!cycle()) {
        std::fprintf(stderr, "the surface's ports did not come back\n");
        return 1;
    }
    std::this_thread::sleep_for(500ms);
    std::printf(
        "Private memory of Surfmix.exe under Wine, the surface unplugged and plugged in "
        "again %d times\n",
        kCycles);
    const Figures start = Measure(process, unix_pid);
    Print("before", start, start);
    const auto began = Clock::now();
    for (int i = 1; i <= kCycles; ++i) {
        if (!cycle()) {
            std::fprintf(stderr, "cycle %d: the surface's ports did not come back\n", i);
            return 1;
        }
        if (i % 50 == 0) {
            char when[32];
            std::snprintf(when, sizeof when, "after %d cycles", i);
            Print(when, Measure(process, unix_pid), start);
        }
    }
    std::printf("%d cycles in %.0f s\n", kCycles,
                std::chrono::duration<double>(Clock::now() - began).count());
    CloseHandle(process);
    program.Kill();
    console.Stop();
    return 0;
}
