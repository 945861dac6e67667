// Diagnostic trace: for developers only, never shown to the operator and never given a secret.
#pragma once

#include <functional>
#include <string>

namespace surfmix {

void Trace(const std::string& line);
// Installs a sink (tests); nullptr removes it. Without a sink Windows builds send the line to
// the debugger output and Linux builds to standard error.
void SetTraceSink(std::function<void(const std::string&)> sink);

}  // namespace surfmix
