// Console link figures: idle CPU of the running listener, and the time from console page text
// on the wire to the NewPage event in the queue.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "console/link.h"
#include "console/listener.h"
#include "console/socket.h"
#include "core/state.h"
#include "translate/event_queue.h"
#include "ui/ui_script.h"

namespace surfmix {
namespace {

using Clock = std::chrono::steady_clock;

// A bare loopback peer (no simulator thread, so only the bridge's own CPU is measured) with the
// link marked up and the listener running, as after a login.
struct LiveLink {
    ui::ScriptedToolkit toolkit;
    int listener = -1;
    int peer = -1;

    // Starts from cleared shared state and an empty queue, so nothing an earlier benchmark left
    // there is counted. The toolkit goes in before the link is reset or connected.
    bool Open() {
        ResetSharedState();
        ResetEventQueue();
        ui::SetUi(&toolkit);
        ResetConsoleLink();
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The zeroed sin_port lets the kernel pick a free port, which getsockname reads back into
        // the same struct for SetConsolePort.
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        SetConsolePort(ntohs(a.sin_port));
        // One thread can play both ends: the kernel completes a loopback connection into the
        // listen backlog, so the connect need not wait for the accept below.
        if (MA2_SockConnect("127.0.0.1") != 1) return false;
        peer = ::accept(listener, nullptr, nullptr);
        Store(LinkUp, 1);
        StartConsoleListener(5);
        return peer >= 0;
    }
    // The toolkit is a member of this struct, so it is uninstalled before the struct goes out of
    // scope.
    void Close() {
        ResetConsoleLink();
        if (peer >= 0) ::close(peer);
        if (listener >= 0) ::close(listener);
        ResetEventQueue();
        ui::SetUi(nullptr);
    }
};

// User plus system time of every thread in the process, so the listener's work counts while the
// benchmark thread sleeps.
double ProcessCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_ListenerIdleCpu(benchmark::State& state) {
    LiveLink link;
    if (!link.Open()) {
        state.SkipWithError("no loopback link");
        return;
    }
    const double seconds = static_cast<double>(state.range(0));
    double percent = 0;
    for (auto _ : state) {
        double cpu0 = ProcessCpuSeconds();
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        // Divides by the measured time because a sleep can overrun: 0.02 s of CPU over 10 s gives
        // 0.2.
        percent = 100.0 * (ProcessCpuSeconds() - cpu0) / wall;
        state.SetIterationTime(wall);
    }
    state.counters["cpu_percent_of_one_core"] = percent;
    link.Close();
}
// Arg is the sleep in seconds, so the single iteration lasts about 10 s.
BENCHMARK(BM_ListenerIdleCpu)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_PageTextToNewPage(benchmark::State& state) {
    LiveLink link;
    if (!link.Open()) {
        state.SkipWithError("no loopback link");
        return;
    }
    std::vector<double> micros;
    int page = 1;
    for (auto _ : state) {
        // Runs 2, 3 and so on to 999, then 999 % 999 + 1 gives 1, so neighbouring sends carry
        // different pages.
        page = page % 999 + 1;
        const std::string text = "Executing : Page " + std::to_string(page) + "\r\n";
        // Let the listener settle into its wait, as between real page changes.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto t0 = Clock::now();
        ::send(link.peer, text.data(), text.size(), MSG_NOSIGNAL);
        bool got = QueueSignal.TryAcquireFor(1000);
        auto t1 = Clock::now();
        if (!got) {
            state.SkipWithError("no event");
            break;
        }
        {
            // Emptied under the lock the queue is shared by, and after t1, so the clean-up is not
            // timed.
            std::lock_guard<std::recursive_mutex> hold(QueueLock);
            EventQueue.clear();
        }
        double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
        micros.push_back(us);
        // Manual time is in seconds: 50 us is reported as 0.00005.
        state.SetIterationTime(us / 1e6);
    }
    if (!micros.empty()) {
        std::sort(micros.begin(), micros.end());
        // With all 2000 samples these are sorted entries 1000, 1980 and 1999.
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[micros.size() * 99 / 100];
        state.counters["max_us"] = micros.back();
    }
    link.Close();
}
BENCHMARK(BM_PageTextToNewPage)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace surfmix

BENCHMARK_MAIN();
