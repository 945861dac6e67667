#include "settings/settings.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/state.h"
#include "core/trace.h"
#include "settings/ini.h"
#include "settings/settings_platform.h"
#include "ui/ui.h"

namespace surfmix {
namespace {

// Written beside the real file, then moved over it once complete.
constexpr char kTempSuffix[] = ".tmp";
// A real settings file is about 2 KB; anything past this is not ours and is not read.
constexpr size_t kMaxReadBytes = size_t{16} << 20;
constexpr char kUtf8Mark[] = "\xEF\xBB\xBF";

long g_save_capacity = -1;

// Set by the load when the file was there but could not be read: the run never writes over it,
// not even once it has become readable, for what it holds was never seen. The next start reads
// it afresh.
bool g_keep_unread_file = false;

constexpr char kUnreadableTitle[] = "Oops - Error!";

enum class ReadResult { Read, Missing, Unreadable };

ReadResult ReadSettingsFile(std::string& text) {
    // Only a plain file (or a link to one) is read: opening a named pipe or a device could wait
    // for ever.
    std::error_code status_error;
    const auto status = std::filesystem::status(kSettingsFile, status_error);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        return ReadResult::Unreadable;
    }
    std::FILE* f = std::fopen(kSettingsFile, "rb");
    if (f == nullptr) {
        std::error_code ec;
        const bool present = std::filesystem::exists(kSettingsFile, ec) || ec;
        return present ? ReadResult::Unreadable : ReadResult::Missing;
    }
    char buffer[8192];
    bool failed = false;
    while (text.size() < kMaxReadBytes) {
        size_t want = std::min(sizeof buffer, kMaxReadBytes - text.size());
        size_t got = std::fread(buffer, 1, want, f);
        text.append(buffer, got);
        if (got < want) {
            failed = std::ferror(f) != 0;
            break;
        }
    }
    std::fclose(f);
    return failed ? ReadResult::Unreadable : ReadResult::Read;
}

// Writes at most the test capacity, the way a full disk accepts only part of a write.
bool WriteAll(std::FILE* f, const std::string& bytes) {
    size_t allowed = bytes.size();
    if (g_save_capacity >= 0 && static_cast<size_t>(g_save_capacity) < allowed) {
        allowed = static_cast<size_t>(g_save_capacity);
    }
    if (std::fwrite(bytes.data(), 1, allowed, f) != allowed) return false;
    return allowed == bytes.size();
}

}  // namespace

SettingsValues SettingsFromFileText(std::string_view bytes) {
    const bool utf8 = bytes.substr(0, 3) == kUtf8Mark;
    if (utf8) bytes.remove_prefix(3);
    SettingsValues v = ReadSettingsValues(ParseIni(bytes));
    if (utf8) {
        for (std::string* s : {&v.address, &v.user, &v.password, &v.in_name, &v.out_name}) {
            *s = Utf8ToCodePage(*s);
        }
    }
    return v;
}

void SetSaveCapacityForTest(long bytes) {
    g_save_capacity = bytes;
}

void LoadSettings() {
    std::string text;
    const ReadResult read = ReadSettingsFile(text);

    // A file that exists but cannot be read yields defaults like an empty one and is never
    // replaced, so the operator's settings survive a passing lock or a permission slip.
    SettingsValues v;
    if (read == ReadResult::Read) v = SettingsFromFileText(text);
    g_keep_unread_file = read == ReadResult::Unreadable;

    ConsoleAddress = v.address;
    ConsoleUser = v.user;
    ConsolePassword = v.password;
    ConsoleInName = v.in_name;
    ConsoleOutName = v.out_name;
    for (int n = 0; n < kFixedSettingCount; ++n)
        Store(FixFlags[n], v.fix[n]);

    if (read == ReadResult::Missing) {
        SaveSettings();
        ui::Ui().ShowMessage("Surfmix", NewSettingsFileText(), ui::Buttons::Ok);
    }
    if (read == ReadResult::Unreadable) {
        Trace("settings: file present but unreadable; running on defaults, no saves");
        ui::Ui().ShowMessage(kUnreadableTitle, UnreadableSettingsFileText(), ui::Buttons::Ok);
    }
}

bool SaveSettings() {
    if (g_keep_unread_file) {
        Trace("settings: not saved, the file could not be read at start");
        return false;
    }
    SettingsValues v;
    v.address = ConsoleAddress;
    v.user = ConsoleUser;
    v.password = ConsolePassword;
    v.in_name = ConsoleInName;
    v.out_name = ConsoleOutName;
    for (int n = 0; n < kFixedSettingCount; ++n)
        v.fix[n] = Load(FixFlags[n]);
    const std::string bytes = FormatSettings(v);

    // Through a symbolic link to its target, so the link stays and the temporary file lies on the
    // target's file system, where the rename can replace it in one step.
    const std::optional<std::string> target = FollowLinks(kSettingsFile);
    if (!target) {
        Trace("settings: the file's links cannot be followed");
        return false;
    }
    const std::string temp = *target + kTempSuffix;
    std::FILE* f = CreateFileForWriting(temp);
    if (f == nullptr) {
        Trace("settings: cannot create the temporary file");
        return false;
    }
    bool ok = WriteAll(f, bytes);
    ok = std::fflush(f) == 0 && ok;
    ok = ok && FlushFileToDisk(f);
    ok = std::fclose(f) == 0 && ok;
    ok = ok && ReplaceFileWith(temp.c_str(), target->c_str());
    if (!ok) {
        Trace("settings: write failed, previous file kept");
        std::remove(temp.c_str());
    }
    return ok;
}

}  // namespace surfmix
