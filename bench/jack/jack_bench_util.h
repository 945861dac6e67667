// What both JACK benchmarks need: a private JACK dummy server started and stopped by the
// benchmark, and percentiles.
#pragma once

#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace surfmix::bench {

// A jackd with the dummy backend under its own name, real-time where the machine allows it;
// JACK_DEFAULT_SERVER points this process (and its children) at it.
class JackServer {
  public:
    bool Start(const std::string& name, int frames) {
        // libjack reports every failed look for the server while it starts.
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
        const std::string period = std::to_string(frames);
        for (bool realtime : {true, false}) {
            std::vector<std::string> args = {"jackd"};
            if (realtime) {
                args.insert(args.end(), {"-R", "-P", "70"});
            } else {
                args.push_back("--no-realtime");
            }
            args.insert(args.end(), {"-n", name, "-d", "dummy", "-r", "48000", "-p", period});
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            posix_spawn_file_actions_t quiet;
            posix_spawn_file_actions_init(&quiet);
            posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
            const int r = posix_spawnp(&pid_, "jackd", &quiet, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&quiet);
            if (r != 0) return false;
            for (int i = 0; i < 100; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
                jack_client_t* c = jack_client_open("bench-probe", JackNoStartServer, nullptr);
                if (c != nullptr) {
                    jack_client_close(c);
                    realtime_ = realtime;
                    return true;
                }
            }
            Stop();
        }
        return false;
    }
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    bool Realtime() const { return realtime_; }
    ~JackServer() { Stop(); }

  private:
    pid_t pid_ = 0;
    bool realtime_ = false;
};

template <typename T>
T Percentile(std::vector<T> v, double p) {
    if (v.empty()) return T{};
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace surfmix::bench
