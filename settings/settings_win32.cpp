#include <io.h>
#include <windows.h>

#include <climits>
#include <cstdio>

#include "settings/settings.h"
#include "settings/settings_platform.h"

namespace surfmix {

std::string Utf8ToCodePage(std::string_view utf8) {
    if (utf8.empty() || utf8.size() > INT_MAX) return std::string();
    const int in_len = static_cast<int>(utf8.size());
    int wide_len = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in_len, nullptr, 0);
    if (wide_len <= 0) return std::string();
    std::wstring wide(static_cast<size_t>(wide_len), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in_len, wide.data(), wide_len);
    // Default flags on purpose: the driver's ANSI device names are made the same way (best-fit
    // characters included), so a device name typed in UTF-8 still matches.
    int out_len =
        WideCharToMultiByte(CP_ACP, 0, wide.data(), wide_len, nullptr, 0, nullptr, nullptr);
    if (out_len <= 0) return std::string();
    std::string out(static_cast<size_t>(out_len), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), wide_len, out.data(), out_len, nullptr, nullptr);
    return out;
}

// Links on Windows need rights an operator rarely has; the file is taken as named.
std::optional<std::string> FollowLinks(const std::string& path) {
    return path;
}

std::FILE* CreateFileForWriting(const std::string& path) {
    return std::fopen(path.c_str(), "wb");
}

bool FlushFileToDisk(std::FILE* file) {
    return _commit(_fileno(file)) == 0;
}

bool ReplaceFileWith(const char* temp, const char* path) {
    // A read-only file is one the operator protected: it is not replaced.
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return false;
    }
    return MoveFileExA(temp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// The operator starts Surfmix.exe from the folder that holds it, so "this program's directory" is
// where the file is.
std::string NewSettingsFileText() {
    return "A new settings file called 'Surfmix.ini' has been created in the directory where this "
           "program was run. Please edit this file with notepad to update your credentials and IP "
           "address for your MA2 console, then run Surfmix.exe again.";
}

std::string UnreadableSettingsFileText() {
    return "I couldn't read 'Surfmix.ini' in the directory where this program was run, though "
           "it's there...\r\nMaybe it's locked, not yours to read, a folder, or the disk is "
           "playing up.\r\n\r\nI'll carry on with the default settings, and I won't write over "
           "that file until the next start: Save and the MIDI devices you pick won't be stored. "
           "Sort it out, then run Surfmix again.";
}

std::string SettingsFileUpdateText() {
    return "Then update the setting in 'Surfmix.ini' file (in this programs directory) As "
           "appropriate.";
}

}  // namespace surfmix
