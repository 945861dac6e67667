/*
 * Sends trace lines to the installed sink, or without one to the Windows debugger output.
 */
#include "app/trace.h"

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
        // Runs under g_mutex, so a sink must not call Trace or SetTraceSink itself.
        g_sink(line);
        return;
    }
#ifdef _WIN32
    OutputDebugStringA((line + "\n").c_str());
#endif
}

void SetTraceSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_sink = std::move(sink);
}

}  // namespace surfmix
