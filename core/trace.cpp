#include "core/trace.h"

#include <cstdio>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#endif

namespace surfmix {
namespace {
std::mutex g_mutex;  // the fields below, and one writer at a time
std::function<void(const std::string&)> g_sink;
std::string g_last;           // the line last written
bool g_have_last = false;     // g_last holds a line (an empty line is a line too)
unsigned long g_repeats = 0;  // identical lines since, not written yet

void Write(const std::string& line) {
    if (g_sink) {
        g_sink(line);
        return;
    }
    const std::string text = line + "\n";
#ifdef _WIN32
    OutputDebugStringA(text.c_str());
#else
    // No debugger channel here: whoever started the program (a terminal, a service log) reads
    // the failures on standard error.
    std::fwrite(text.data(), 1, text.size(), stderr);
#endif
}

// Caller holds g_mutex. Ends the current run of repeats.
void WriteRepeats() {
    if (g_repeats != 0) {
        Write(g_last + " (repeated " + std::to_string(g_repeats) + " more " +
              (g_repeats == 1 ? "time)" : "times)"));
    }
    g_repeats = 0;
    g_have_last = false;
}
}  // namespace

void Trace(const std::string& line) {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (g_have_last && line == g_last) {
        ++g_repeats;
        return;
    }
    WriteRepeats();
    Write(line);
    g_last = line;
    g_have_last = true;
}

void FlushTrace() {
    std::lock_guard<std::mutex> hold(g_mutex);
    WriteRepeats();
}

void SetTraceSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> hold(g_mutex);
    WriteRepeats();
    g_sink = std::move(sink);
}

}  // namespace surfmix
