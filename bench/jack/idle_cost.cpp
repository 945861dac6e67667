// Idle cost of the whole program with the console link up, over 20 s: CPU (% of one core) and
// wake-ups per second by thread. Surfmix over JACK is measured beside a bare JACK client (one
// MIDI input and output, an empty cycle) and a process doing nothing but the main loop's 50 ms
// wait, over the same 20 s on the same dummy server; then a client wired as Surfmix is, in its
// place, beside a bare client again; then the program once more over the in-memory MIDI driver.
// The console is the simulator's on port 30000; the windows are real (an X display is needed).
// Not a test: it prints its figures.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/platform.h"
#include "app/startup.h"
#include "bench/jack/jack_bench_util.h"
#include "drivers/device_fake.h"
#include "tools/sim/console_model.h"
#include "tools/sim/console_sim.h"
#include "tools/sim/midi_sim.h"

namespace surfmix::bench {
namespace {

namespace fs = std::filesystem;
constexpr int kSeconds = 20;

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

// --bare-client: one JACK client with a MIDI input and output, clearing its output each cycle.
int BareClient() {
    jack_client_t* c = jack_client_open("bare", JackNoStartServer, nullptr);
    if (c == nullptr) return 1;
    static jack_port_t* out =
        jack_port_register(c, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_port_register(c, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(
        c,
        [](jack_nframes_t frames, void*) {
            jack_midi_clear_buffer(jack_port_get_buffer(out, frames));
            return 0;
        },
        nullptr);
    jack_activate(c);
    pause();
    return 0;
}

// --wired-client: a client with the bridge's own wiring, two inputs and two outputs connected to
// the simulated surface and console as the bridge's are, clearing its outputs each cycle. What
// it costs beyond the bare client is JACK's work for the connections themselves.
int WiredClient() {
    jack_client_t* c = jack_client_open("wired", JackNoStartServer, nullptr);
    if (c == nullptr) return 1;
    static jack_port_t* ins[2];
    static jack_port_t* outs[2];
    const char* sources[2] = {"BCF2000:BCF2000 MIDI 1", "In From MIDI Yoke:  2"};
    const char* sinks[2] = {"BCF2000:BCF2000 MIDI 1 in", "Out To MIDI Yoke:  1"};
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
    for (int i = 0; i < 2; ++i) {
        jack_connect(c, sources[i], jack_port_name(ins[i]));
        jack_connect(c, jack_port_name(outs[i]), sinks[i]);
    }
    pause();
    return 0;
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

// --beat: a process that does nothing but the main loop's 50 ms wait, the floor for that beat.
int Beat() {
    std::mutex m;
    std::condition_variable never;
    std::unique_lock<std::mutex> hold(m);
    for (;;)
        never.wait_for(hold, std::chrono::milliseconds(50));
}

pid_t SpawnSelf(const fs::path& dir, const char* role) {
    return Spawn(dir, {fs::read_symlink("/proc/self/exe").string(), role});
}

// The processes' use over the same 20 s; each is ended afterwards.
std::vector<Use> MeasureTogether(const std::vector<pid_t>& pids) {
    std::vector<Snapshot> before;
    for (pid_t p : pids)
        before.push_back(Take(p));
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<Use> use;
    for (std::size_t i = 0; i < pids.size(); ++i)
        use.push_back(Between(before[i], Take(pids[i]), s));
    for (pid_t p : pids)
        End(p);
    return use;
}

// One phase over JACK with the simulated surface and console: `who` (the program, or the wired
// client standing in its place in the graph) beside a bare client and the beat. Empty when the
// program did not set up the console.
std::vector<Use> MeasureOverJack(const fs::path& dir, const std::string& program, bool wired) {
    sim::SurfaceSim surface;
    sim::ConsoleModel console{sim::ConsoleModelOptions{}};
    std::string error;
    if (!surface.Open("BCF2000", &error) || !console.Start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return {};
    }
    WriteSettings(dir, "Administrator", "tepid");
    const std::vector<pid_t> pids = {
        wired ? SpawnSelf(dir, "--wired-client") : Spawn(dir, {program}),
        SpawnSelf(dir, "--bare-client"), SpawnSelf(dir, "--beat")};
    if (!wired && !Eventually([&] { return SetUpLines(console.Telnet()) > 0; }, 20000)) {
        std::fprintf(stderr, "the program did not set up the console; see %s\n",
                     (dir / "run.log").c_str());
        for (pid_t p : pids)
            End(p);
        return {};
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the set-up's answers settle
    return MeasureTogether(pids);
}

double Ratio(double a, double b) {
    return b > 0 ? a / b : 0.0;
}

int Measure(const std::string& program) {
    const fs::path dir = fs::temp_directory_path() / ("surfmix-idle-" + std::to_string(getpid()));
    JackServer server;
    if (!server.Start("surfmix-bench-idle", 256)) {
        std::fprintf(stderr, "jackd did not start (is this benchmark running already?)\n");
        return 1;
    }
    std::printf(
        "Idle with the console link up, %d s a phase (JACK dummy server, 256 frames at 48 kHz, "
        "%s)\n\n%-38s %10s %13s\n",
        kSeconds, server.Realtime() ? "real-time" : "without real-time", "", "CPU", "wake-ups");

    // Over JACK, beside a bare client; then a client wired as the program is, in its place; then
    // two bare clients alone. The program and the wired client never run together: the last
    // client of a cycle wakes the server, and which of two alike clients that is would be left
    // to chance. The two bare clients show how much that position alone weighs.
    const std::vector<Use> one = MeasureOverJack(dir / "jack", program, false);
    if (one.empty()) return 1;
    const std::vector<Use> two = MeasureOverJack(dir / "wired", program, true);
    if (two.empty()) return 1;
    fs::create_directories(dir / "bare");
    const std::vector<pid_t> bare = {SpawnSelf(dir / "bare", "--bare-client"),
                                     SpawnSelf(dir / "bare", "--bare-client")};
    std::this_thread::sleep_for(std::chrono::seconds(2));  // both active
    const std::vector<Use> three = MeasureTogether(bare);
    const Use& bu = one[0];
    std::printf("Phase 1\n");
    Print("Surfmix over JACK", bu, true);
    Print("bare JACK client (same time)", one[1], false);
    Print("50 ms wait alone (same time)", one[2], false);
    std::printf("Phase 2\n");
    Print("client wired as Surfmix, in its place", two[0], false);
    Print("bare JACK client (same time)", two[1], false);
    std::printf("Phase 3\n");
    Print("bare JACK client", three[0], false);
    Print("another bare JACK client (same time)", three[1], false);

    double jack_thread = 0, main_thread = 0;
    for (const auto& [name, use] : bu.by_thread) {
        if (name == "jack thread") jack_thread += use.first;
        if (name == "main") main_thread += use.first;
    }
    const double bare1 = one[1].cpu_percent, bare2 = two[1].cpu_percent;
    std::printf("\n%-46s %8.2f x\n", "Surfmix / bare client", Ratio(bu.cpu_percent, bare1));
    std::printf("%-46s %8.2f x\n", "  its JACK thread / bare client", Ratio(jack_thread, bare1));
    std::printf("%-46s %8.2f x\n", "  its main loop / bare client", Ratio(main_thread, bare1));
    std::printf("%-46s %8.2f x\n", "wired client / bare client", Ratio(two[0].cpu_percent, bare2));
    std::printf("%-46s %8.2f x\n", "Surfmix's JACK thread / wired client",
                Ratio(Ratio(jack_thread, bare1), Ratio(two[0].cpu_percent, bare2)));
    std::printf("%-46s %8.2f x\n", "Surfmix's main loop / 50 ms wait alone",
                Ratio(main_thread, one[2].cpu_percent));
    const double hi = std::max(three[0].cpu_percent, three[1].cpu_percent);
    const double lo = std::min(three[0].cpu_percent, three[1].cpu_percent);
    std::printf("%-46s %8.2f x\n\n", "one bare client / the other", Ratio(hi, lo));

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
        if (a == "--bare-client") return BareClient();
        if (a == "--wired-client") return WiredClient();
        if (a == "--in-memory") return InMemory();
        if (a == "--beat") return Beat();
        if (a == "--program" && i + 1 < argc) program = argv[++i];
    }
    return Measure(program);
}
