// The few file and text operations of the settings file that differ between Windows and Linux.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace surfmix {

// UTF-8 text in the 8-bit code page the program works in.
std::string Utf8ToCodePage(std::string_view utf8);

// Pushes a written file's data to the disk; false when the system reports a failure.
bool FlushFileToDisk(std::FILE* file);

// Moves the finished file `temp` over `path` in one step, so `path` is either the old file or the
// new one, never a mix. The new file keeps the old one's access rights. False when it fails; both
// files are then as they were.
bool ReplaceFileWith(const char* temp, const char* path);

}  // namespace surfmix
