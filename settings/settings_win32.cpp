#include <io.h>
#include <windows.h>

#include <climits>
#include <cstdio>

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

}  // namespace surfmix
