// Linux: the program never calls setlocale and reads no environment, so it cannot ask for "the
// locale's charset" at run time; it takes UTF-8, the charset of current Linux locales and of the
// device names and window texts the Linux build handles. UTF-8 text then needs no conversion.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "settings/settings_platform.h"

namespace surfmix {

std::string Utf8ToCodePage(std::string_view utf8) {
    return std::string(utf8);
}

bool FlushFileToDisk(std::FILE* file) {
    return fsync(fileno(file)) == 0;
}

bool ReplaceFileWith(const char* temp, const char* path) {
    // The file holds the console password: an operator who made it private keeps it private.
    struct stat old {};
    if (stat(path, &old) == 0 && S_ISREG(old.st_mode)) {
        // A file nobody may write is one the operator protected: it is not replaced, as on
        // Windows, where a read-only file cannot be replaced either.
        if ((old.st_mode & 0222) == 0) return false;
        if (chmod(temp, old.st_mode & 07777) != 0) return false;
    }
    return std::rename(temp, path) == 0;
}

}  // namespace surfmix
