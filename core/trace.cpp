#include "core/trace.h"

#include <cstdio>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#endif

namespace surfmix {
namespace {
std::mutex g_mutex;
std::function<void(const std::string&)> g_sink;
}  // namespace

void Trace(const std::string& line) {
    std::lock_guard<std::mutex> hold(g_mutex);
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

void SetTraceSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_sink = std::move(sink);
}

}  // namespace surfmix
