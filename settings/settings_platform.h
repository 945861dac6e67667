// The few file and text operations of the settings file that differ between Windows and Linux.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace surfmix {

// UTF-8 text in the 8-bit code page the program works in.
std::string Utf8ToCodePage(std::string_view utf8);

// The file `path` names once symbolic links are followed, so that a save replaces the target and
// the link stays a link. A link to nothing yields the name it points to, which a save creates.
// Nothing when the links go round in a loop or one cannot be read. Windows: `path` as it is.
std::optional<std::string> FollowLinks(const std::string& path);

// Creates `path` for writing, emptying a file already there. On Linux the file is readable and
// writable by its owner only, whatever the umask: it will hold the console password. Null when
// it cannot be created or is not a plain file.
std::FILE* CreateFileForWriting(const std::string& path);

// Pushes a written file's data to the disk; false when the system reports a failure.
bool FlushFileToDisk(std::FILE* file);

// Moves the finished file `temp` over `path` in one step, so `path` is either the old file or the
// new one, never a mix. The new file keeps the old one's access rights. False when it fails; both
// files are then as they were.
bool ReplaceFileWith(const char* temp, const char* path);

}  // namespace surfmix
