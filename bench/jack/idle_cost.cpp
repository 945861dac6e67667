// Idle cost of the whole program with the console link up: CPU (% of one core) and wake-ups per
// second, over 20 s a run. Over JACK the reference is a client wired exactly as Surfmix is (two
// MIDI inputs and outputs connected to the simulated surface and console in the same order, an
// empty cycle) whose main thread does the main loop's 50 ms wait: a client's cost moves with its
// place in JACK's graph, so the reference takes the same place. The two run in turn, never
// together, three runs each on the same dummy server; each run is printed, then the medians and
// their ratio, and Surfmix's threads in its median run. Then the program once more over the
// in-memory MIDI driver. The console is the simulator's on port 30000; the windows are real (an
// X display is needed). Not a test: it prints its figures.
//
// --program PATH measures another build of the program over JACK (an older one, say).
#include <dirent.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/platform.h"
#include "app/startup.h"
#include "bench/jack/jack_bench_util.h"
#include "drivers/fake/device_fake.h"
#include "tools/sim/console_model.h"
#include "tools/sim/console_sim.h"
#include "tools/sim/midi_sim.h"

namespace surfmix::bench {
namespace {

namespace fs = std::filesystem;
constexpr int kSeconds = 20;
constexpr int kRounds = 3;

struct ThreadUse {
    std::string name;
    long long switches = 0;  // voluntary and involuntary context switches
    long long cpu_ns = 0;
};
using Snapshot = std::map<int, ThreadUse>;

std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

Snapshot Take(pid_t pid) {
    Snapshot snap;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return snap;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int tid = std::atoi(e->d_name);
        const std::string t = dir + "/" + e->d_name;
        ThreadUse u;
        u.name = ReadFile(t + "/comm");
        if (!u.name.empty() && u.name.back() == '\n') u.name.pop_back();
        if (tid == pid) u.name = "main";
        std::istringstream status(ReadFile(t + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                u.switches += std::atoll(line.substr(line.find(':') + 1).c_str());
            }
        }
        std::istringstream(ReadFile(t + "/schedstat")) >> u.cpu_ns;
        snap[tid] = u;
    }
    closedir(d);
    return snap;
}

struct Use {
    double cpu_percent = 0;
    double wakeups = 0;
    std::map<std::string, std::pair<double, double>> by_thread;  // CPU %, wake-ups/s
};

Use Between(const Snapshot& a, const Snapshot& b, double seconds) {
    Use u;
    long long cpu = 0, switches = 0;
    for (const auto& [tid, after] : b) {
        auto it = a.find(tid);
        const ThreadUse before = it == a.end() ? ThreadUse{} : it->second;
        cpu += after.cpu_ns - before.cpu_ns;
        switches += after.switches - before.switches;
        auto& t = u.by_thread[after.name];
        t.first += 100.0 * double(after.cpu_ns - before.cpu_ns) / (seconds * 1e9);
        t.second += double(after.switches - before.switches) / seconds;
    }
    u.cpu_percent = 100.0 * double(cpu) / (seconds * 1e9);
    u.wakeups = double(switches) / seconds;
    return u;
}

void Print(const char* who, const Use& u, bool threads) {
    std::printf("%-38s %8.3f %% %10.1f /s\n", who, u.cpu_percent, u.wakeups);
    if (!threads) return;
    for (const auto& [name, use] : u.by_thread)
        std::printf("    %-34s %8.3f %% %10.1f /s\n", name.c_str(), use.first, use.second);
}

void WriteSettings(const fs::path& dir, const char* user, const char* password) {
    fs::create_directories(dir);
    std::ofstream ini(dir / "Surfmix.ini", std::ios::binary);
    ini << "[Surfmix]\r\nIP_Address = 127.0.0.1\r\nUser = " << user << "\r\nPassword = " << password
        << "\r\nMSC_IN_DEV = In From MIDI Yoke:  2\r\nMSC_OUT_DEV = Out To MIDI Yoke:  1\r\n";
}

pid_t Spawn(const fs::path& dir, std::vector<std::string> args) {
    std::fflush(stdout);  // or the child prints it again
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        FILE* log = freopen("run.log", "w", stdout);
        (void)log;
        dup2(STDOUT_FILENO, STDERR_FILENO);
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

void End(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) != pid; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

template <typename Done>
bool Eventually(Done done, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

size_t SetUpLines(sim::ConsoleSim& telnet) {
    size_t n = 0;
    for (const auto& l : telnet.Lines())
        if (l.find("Exec 30 At + 0") != std::string::npos) ++n;
    return n;
}

// --beat: the main loop's 50 ms wait, for ever.
[[noreturn]] void Beat() {
    std::mutex m;
    std::condition_variable never;
    std::unique_lock<std::mutex> hold(m);
    for (;;)
        never.wait_for(hold, std::chrono::milliseconds(50));
}

// --wired-client: a client with the bridge's own wiring, two inputs and two outputs connected to
// the simulated surface and console as the bridge's are and in the same order (surface in and
// console out first), clearing its outputs each cycle, its main thread in the 50 ms wait.
int WiredClient() {
    jack_client_t* c = jack_client_open("wired", JackNoStartServer, nullptr);
    if (c == nullptr) return 1;
    static jack_port_t* ins[2];
    static jack_port_t* outs[2];
    for (int i = 0; i < 2; ++i) {
        ins[i] = jack_port_register(c, ("in " + std::to_string(i)).c_str(), JACK_DEFAULT_MIDI_TYPE,
                                    JackPortIsInput, 0);
        outs[i] = jack_port_register(c, ("out " + std::to_string(i)).c_str(),
                                     JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    }
    jack_set_process_callback(
        c,
        [](jack_nframes_t frames, void*) {
            for (jack_port_t* in : ins)
                (void)jack_midi_get_event_count(jack_port_get_buffer(in, frames));
            for (jack_port_t* out : outs)
                jack_midi_clear_buffer(jack_port_get_buffer(out, frames));
            return 0;
        },
        nullptr);
    jack_activate(c);
    jack_connect(c, "BCF2000:BCF2000 MIDI 1", jack_port_name(ins[0]));
    jack_connect(c, jack_port_name(outs[1]), "Out To MIDI Yoke:  1");
    jack_connect(c, "In From MIDI Yoke:  2", jack_port_name(ins[1]));
    jack_connect(c, jack_port_name(outs[0]), "BCF2000:BCF2000 MIDI 1 in");
    Beat();
}

// --in-memory: the program over the in-memory MIDI driver and the real windows.
int InMemory() {
    midi::FakeMidiDriver driver;
    driver.SetInputs({"BCF2000", "In From MIDI Yoke:  2"});
    driver.SetOutputs({"BCF2000", "Out To MIDI Yoke:  1"});
    auto toolkit = MakePlatformToolkit();
    midi::SetDriver(&driver);
    ui::SetUi(toolkit.get());
    return RunBridge();
}

pid_t SpawnSelf(const fs::path& dir, const char* role) {
    return Spawn(dir, {fs::read_symlink("/proc/self/exe").string(), role});
}

// One run over JACK with the simulated surface and console: the program, or the wired client in
// its place. Empty when the program did not set up the console.
std::optional<Use> RunOverJack(const fs::path& dir, const std::string& program, bool wired) {
    sim::SurfaceSim surface;
    sim::ConsoleModel console{sim::ConsoleModelOptions{}};
    std::string error;
    if (!surface.Open("BCF2000", &error) || !console.Start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return std::nullopt;
    }
    WriteSettings(dir, "Administrator", "tepid");
    const pid_t pid = wired ? SpawnSelf(dir, "--wired-client") : Spawn(dir, {program});
    if (!wired && !Eventually([&] { return SetUpLines(console.Telnet()) > 0; }, 20000)) {
        std::fprintf(stderr, "the program did not set up the console; see %s\n",
                     (dir / "run.log").c_str());
        End(pid);
        return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the set-up's answers settle
    const Snapshot before = Take(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Use use = Between(before, Take(pid), s);
    End(pid);
    return use;
}

double Ratio(double a, double b) {
    return b > 0 ? a / b : 0.0;
}

// The run whose CPU is the median.
const Use& MedianRun(const std::vector<Use>& runs) {
    std::vector<const Use*> sorted;
    for (const Use& u : runs)
        sorted.push_back(&u);
    std::sort(sorted.begin(), sorted.end(),
              [](const Use* a, const Use* b) { return a->cpu_percent < b->cpu_percent; });
    return *sorted[sorted.size() / 2];
}

double MedianWakeups(const std::vector<Use>& runs) {
    std::vector<double> w;
    for (const Use& u : runs)
        w.push_back(u.wakeups);
    return Percentile(w, 0.5);
}

int Measure(const std::string& program) {
    const fs::path dir = fs::temp_directory_path() / ("surfmix-idle-" + std::to_string(getpid()));
    JackServer server;
    if (!server.Start("surfmix-bench-idle", 256)) {
        std::fprintf(stderr, "jackd did not start (is this benchmark running already?)\n");
        return 1;
    }
    std::printf(
        "Idle with the console link up, %d s a run (JACK dummy server, 256 frames at 48 kHz, "
        "%s)\n\n%-38s %10s %13s\n",
        kSeconds, server.Realtime() ? "real-time" : "without real-time", "", "CPU", "wake-ups");

    std::vector<Use> bridge, wired;
    for (int round = 1; round <= kRounds; ++round) {
        for (bool w : {false, true}) {
            const auto use = RunOverJack(dir / (w ? "wired" : "jack"), program, w);
            if (!use) return 1;
            const std::string who =
                std::string(w ? "wired client + 50 ms wait" : "Surfmix over JACK") + ", run " +
                std::to_string(round);
            Print(who.c_str(), *use, false);
            (w ? wired : bridge).push_back(*use);
        }
    }
    const Use& b = MedianRun(bridge);
    const Use& r = MedianRun(wired);
    std::printf("\nMedians of %d runs\n", kRounds);
    Print("Surfmix over JACK (its median run)", b, true);
    Print("wired client + 50 ms wait", r, false);
    std::printf("\n%-46s %8.2f x\n", "Surfmix / wired reference, CPU",
                Ratio(b.cpu_percent, r.cpu_percent));
    std::printf("%-46s %8.2f x\n\n", "Surfmix / wired reference, wake-ups",
                Ratio(MedianWakeups(bridge), MedianWakeups(wired)));

    // Over the in-memory driver.
    {
        sim::ConsoleSim console;
        if (!console.Start(30000)) {
            std::fprintf(stderr, "port 30000 is taken\n");
            return 1;
        }
        WriteSettings(dir / "memory", "administrator", "admin");
        const pid_t bridge = SpawnSelf(dir / "memory", "--in-memory");
        if (!Eventually([&] { return SetUpLines(console) > 0; }, 20000)) {
            std::fprintf(stderr, "the in-memory program did not set up the console; see %s\n",
                         (dir / "memory" / "run.log").c_str());
            End(bridge);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const Snapshot m0 = Take(bridge);
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        const Snapshot m1 = Take(bridge);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        Print("Surfmix, in-memory MIDI driver", Between(m0, m1, s), true);
        End(bridge);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

}  // namespace
}  // namespace surfmix::bench

int main(int argc, char** argv) {
    using namespace surfmix::bench;
    std::string program = SURFMIX_PROGRAM;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--wired-client") return WiredClient();
        if (a == "--in-memory") return InMemory();
        if (a == "--program" && i + 1 < argc) program = argv[++i];
    }
    return Measure(program);
}
