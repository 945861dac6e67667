// Diagnostic trace: for developers only, never shown to the operator and never given a secret.
// A line repeated back to back is written once; the repeats are counted and reported in one
// line when a different line comes or at FlushTrace, so a failure hit in a loop (a shutdown
// releasing hundreds of buffers) does not bury the rest of the trace.
#pragma once

#include <functional>
#include <string>

namespace surfmix {

void Trace(const std::string& line);
// Writes the count of repeats still held back, if any. Called once at the end of the shutdown.
void FlushTrace();
// Installs a sink (tests); nullptr removes it. Repeats held back for the previous destination
// go to it first. Without a sink Windows builds send the line to the debugger output and Linux
// builds to standard error.
void SetTraceSink(std::function<void(const std::string&)> sink);

}  // namespace surfmix
