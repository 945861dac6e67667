// Linux: the program never calls setlocale and reads no environment, so it cannot ask for "the
// locale's charset" at run time; it takes UTF-8, the charset of current Linux locales and of the
// device names and window texts the Linux build handles. UTF-8 text then needs no conversion.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "settings/settings.h"
#include "settings/settings_platform.h"

namespace surfmix {

std::string Utf8ToCodePage(std::string_view utf8) {
    return std::string(utf8);
}

std::optional<std::string> FollowLinks(const std::string& path) {
    // As many links as the kernel follows before it gives up with ELOOP.
    constexpr int kMaxLinks = 40;
    std::string name = path;
    for (int links = 0; links <= kMaxLinks; ++links) {
        struct stat st {};
        if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
        char target[PATH_MAX];
        const ssize_t n = readlink(name.c_str(), target, sizeof target);
        if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) return std::nullopt;
        std::string next(target, static_cast<size_t>(n));
        // A relative target counts from the link's own directory, not from ours.
        const size_t slash = name.rfind('/');
        if (next[0] != '/' && slash != std::string::npos) next = name.substr(0, slash + 1) + next;
        name = std::move(next);
    }
    return std::nullopt;
}

std::FILE* CreateFileForWriting(const std::string& path) {
    // Not through a link: a link planted on the temporary name would carry the password away.
    // Non-blocking so that a FIFO there fails at once instead of waiting for a reader.
    const int fd = open(path.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // Exactly 0600: a file left from an earlier run keeps its old mode through O_TRUNC, and the
    // umask may have taken the owner's own rights away.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fchmod(fd, 0600) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) close(fd);
    return file;
}

bool FlushFileToDisk(std::FILE* file) {
    return fsync(fileno(file)) == 0;
}

bool ReplaceFileWith(const char* temp, const char* path) {
    // The file holds the console password: an operator who made it private keeps it private, and
    // one who shared it keeps it shared. A new file stays as the temporary one was created.
    struct stat old {};
    if (stat(path, &old) == 0 && S_ISREG(old.st_mode)) {
        // A file nobody may write is one the operator protected: it is not replaced, as on
        // Windows, where a read-only file cannot be replaced either.
        if ((old.st_mode & 0222) == 0) return false;
        if (chmod(temp, old.st_mode & 07777) != 0) return false;
    }
    return std::rename(temp, path) == 0;
}

namespace {

// The file's full path: the menu entry starts the program in a hidden folder
// (~/.config/surfmix), where "the directory where this program was run" finds nobody.
std::string SettingsFilePath() {
    char folder[PATH_MAX];
    if (getcwd(folder, sizeof folder) == nullptr) return kSettingsFile;  // folder gone
    const std::string base(folder);
    return base + (base.ends_with('/') ? "" : "/") + kSettingsFile;
}

// The path as one shell word, so the command in the message can be pasted as it is.
std::string ShellWord(const std::string& text) {
    std::string word = "'";
    for (char c : text)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

}  // namespace

std::string NewSettingsFileText() {
    const std::string path = SettingsFilePath();
    return "A new settings file called 'Surfmix.ini' has been created at\r\n" + path +
           "\r\n\r\nPlease edit this file with a text editor (in a terminal: nano " +
           ShellWord(path) +
           ") to update your credentials and IP address for your MA2 console, then start "
           "Surfmix again.";
}

std::string UnreadableSettingsFileText() {
    return "I couldn't read the settings file " + SettingsFilePath() +
           ", though it's there...\r\nMaybe it's locked, not yours to read, a folder, or the "
           "disk is playing up.\r\n\r\nI'll carry on with the default settings, and I won't "
           "write over that file until the next start: Save and the MIDI devices you pick won't "
           "be stored. Sort it out, then start Surfmix again.";
}

std::string SettingsFileUpdateText() {
    return "Then update the setting in '" + SettingsFilePath() +
           "' with a text editor As appropriate, and start Surfmix again (it reads that file "
           "only at start).";
}

}  // namespace surfmix
