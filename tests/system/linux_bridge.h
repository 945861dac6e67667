// What the Linux system tests share: waiting for a condition, running a shell command, the
// shipped program started in a folder of its own with its output in bridge.log there, and the
// suite around one program run (the settings, the simulated surface and console).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/show_checks.h"
#include "tools/sim/console_model.h"
#include "tools/sim/midi_sim.h"

namespace surfmix::sim {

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

// One program run serves a suite, in order: a folder of its own holding Surfmix.ini (the
// simulators' names and login; executor 1 of page 1 fixed from the start), the simulated surface
// "BCF2000" and console on JACK and port 30000, and the program started there.
class BridgeSuite : public ShowSuite {
  protected:
    static inline std::filesystem::path dir_;
    static inline pid_t bridge_ = 0;

    // `name` goes into the folder's name; `settings`, when given, is the whole Surfmix.ini. Call
    // from SetUpTestSuite.
    static void StartSuite(const std::string& name, ConsoleModelOptions options = {},
                           const std::string& settings = "") {
        dir_ = std::filesystem::temp_directory_path() /
               ("surfmix-" + name + "-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        std::ofstream ini(dir_ / "Surfmix.ini", std::ios::binary);
        ini << (!settings.empty()
                    ? settings
                    : "[Surfmix]\r\nIP_Address = 127.0.0.1\r\nUser = Administrator\r\n"
                      "Password = tepid\r\nMSC_IN_DEV = In From MIDI Yoke:  2\r\n"
                      "MSC_OUT_DEV = Out To MIDI Yoke:  1\r\nFIX_0 = 1\r\n");
        ini.close();
        surface_ = new SurfaceSim;
        console_ = new ConsoleModel(options);
        std::string error;
        ASSERT_TRUE(surface_->Open("BCF2000", &error)) << error;
        ASSERT_TRUE(console_->Start(&error)) << error;
        bridge_ = LaunchBridge(dir_);
        ASSERT_GT(bridge_, 0);
    }

    // Call from TearDownTestSuite: a program still running is killed (after a failure it is
    // first asked to stop, so its counts say where the messages went).
    static void EndSuite() {
        const bool failed = ::testing::UnitTest::GetInstance()->failed_test_count() > 0;
        const bool running = bridge_ > 0;
        const std::size_t said_before = LogSize();
        if (running) {
            int status = 0;
            if (!failed || kill(bridge_, SIGTERM) != 0 ||
                !WaitForExit(bridge_, &status, std::chrono::milliseconds(5000))) {
                kill(bridge_, SIGKILL);
                waitpid(bridge_, nullptr, 0);
            }
            bridge_ = 0;
        }
        if (failed && running) PrintCounts(said_before);
        if (console_) console_->Stop();
        delete console_;
        delete surface_;
        console_ = nullptr;
        surface_ = nullptr;
        // A failed run keeps the program's folder (its log among it) for whoever reads why;
        // where it would vanish with the machine it ran in, a copy goes to
        // SURFMIX_KEPT_FOLDERS.
        if (failed) {
            std::printf("[ kept    ] the program's folder: %s\n", dir_.c_str());
            if (const char* to = std::getenv("SURFMIX_KEPT_FOLDERS")) {
                std::error_code ec;
                const auto copy = std::filesystem::path(to) / dir_.filename();
                std::filesystem::create_directories(copy, ec);
                std::filesystem::copy(dir_, copy,
                                      std::filesystem::copy_options::recursive |
                                          std::filesystem::copy_options::overwrite_existing,
                                      ec);
                std::printf("[ kept    ] a copy: %s%s\n", copy.c_str(),
                            ec ? (" (failed: " + ec.message() + ")").c_str() : "");
            }
            return;
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // How often `text` occurs in what the program wrote (its diagnostic trace among it).
    static size_t LogCount(const std::string& text) {
        std::ifstream in(dir_ / "bridge.log");
        const std::string log((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }

    // SIGTERM, then the program must end in order with exit code 0, every message it received
    // accounted for.
    static void SigtermAndExpectCleanExit() {
        ASSERT_EQ(kill(bridge_, SIGTERM), 0);
        int status = 0;
        // Where it waits tells why it did not end.
        ASSERT_TRUE(WaitForExit(bridge_, &status, std::chrono::milliseconds(10000)))
            << Backtraces(bridge_);
        bridge_ = 0;
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << LogTail(dir_);
        ExpectEveryMessageAccountedFor();
    }

    // What the program wrote, its diagnostic trace among it.
    static std::string Log() {
        std::ifstream in(dir_ / "bridge.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The counts the program said at its last exit balance on every road.
    static void ExpectEveryMessageAccountedFor() {
        sim::ExpectEveryMessageAccountedFor(Log(), LogTail(dir_));
    }

    // The counts of each road the program said at its exit after offset `from` of its log, for
    // whoever reads why a move was lost.
    static void PrintCounts(std::size_t from) {
        const std::string log = Log();
        for (const char* road : kCountedRoads) {
            const RoadCounts c = ParseRoadCounts(log, road, from);
            if (!c.said) {
                std::printf("[ counts  ] none said: the program did not end in order\n");
                return;
            }
            std::printf("[ counts  ] %s\n", c.line.c_str());
        }
    }
    static std::size_t LogSize() {
        std::error_code ec;
        const auto size = std::filesystem::file_size(dir_ / "bridge.log", ec);
        return ec ? 0 : static_cast<std::size_t>(size);
    }

    // Waits until the program has logged in and set the console up.
    static void WaitForSetUp() {
        ASSERT_TRUE(Eventually([] { return LinesContaining("Exec 30 At + 0 ") >= 1; },
                               std::chrono::milliseconds(20000)))
            << "the bridge did not set up the console; see " << dir_ / "bridge.log";
    }
};

}  // namespace surfmix::sim
