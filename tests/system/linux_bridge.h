// What the Linux system tests share: waiting for a condition, running a shell command, and the
// shipped program started in a folder of its own with its output in bridge.log there.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace surfmix::sim {

template <typename Predicate>
bool Eventually(Predicate p, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!p()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline std::string Shell(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Starts the program in `dir` (its working folder, where Surfmix.ini lies); 0 on failure.
inline pid_t LaunchBridge(const std::filesystem::path& dir) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        FILE* log = freopen("bridge.log", "a", stdout);
        (void)log;
        dup2(STDOUT_FILENO, STDERR_FILENO);
        // The simulator's sockets and JACK's descriptors are not the program's to keep.
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        execl(SURFMIX_PROGRAM, SURFMIX_PROGRAM, static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid < 0 ? 0 : pid;
}

// Waits at most `limit` for the program to end; true with its wait status when it has.
inline bool WaitForExit(pid_t pid, int* status, std::chrono::milliseconds limit) {
    return Eventually([&] { return waitpid(pid, status, WNOHANG) == pid; }, limit);
}

// Where each thread of a program that did not end is waiting.
inline std::string Backtraces(pid_t pid) {
    return Shell("gdb -p " + std::to_string(pid) + " -batch -ex 'thread apply all bt' 2>&1");
}

// The last part of what the program wrote (a sanitizer's report explains a bad exit code).
inline std::string LogTail(const std::filesystem::path& dir, std::size_t bytes = 4000) {
    std::ifstream log(dir / "bridge.log");
    const std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    return said.substr(said.size() > bytes ? said.size() - bytes : 0);
}

}  // namespace surfmix::sim
