// Runs the whole process on one core or on all it may use, for tests and benches that must show
// a behaviour whatever the cores: the dispatcher and its producers racing for them or taking turns.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>

#include <filesystem>
#include <string>
#endif

namespace surfmix::testing {

// The whole process on the first core it may use, or back on every one: threads started later
// follow the process's mask.
class Placement {
  public:
    explicit Placement(bool one_core) {
#ifdef _WIN32
        DWORD_PTR system = 0;
        GetProcessAffinityMask(GetCurrentProcess(), &all_, &system);
        if (one_core) SetProcessAffinityMask(GetCurrentProcess(), all_ & (~all_ + 1));
#else
        sched_getaffinity(0, sizeof all_, &all_);
        if (!one_core) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &all_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        Apply(one);
#endif
    }
    ~Placement() {
#ifdef _WIN32
        SetProcessAffinityMask(GetCurrentProcess(), all_);
#else
        Apply(all_);
#endif
    }

  private:
#ifdef _WIN32
    DWORD_PTR all_ = 0;
#else
    // Every thread of the process: sched_setaffinity moves only the one it names.
    static void Apply(const cpu_set_t& set) {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set);
        }
    }
    cpu_set_t all_;
#endif
};

}  // namespace surfmix::testing
