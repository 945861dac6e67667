// The settings file's text form: parsing into entries, lookups, and the fixed layout we write.
// Pure functions, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"

namespace surfmix {

enum class IniKind { Group, Comment, Setting };

// One non-empty line of the file. Group: name = group name. Comment: name = comment text.
// Setting: name = key (trailing spaces and tabs dropped), value = text after "=" and the spaces
// and tabs that follow it, to the end of the line.
struct IniEntry {
    IniKind kind = IniKind::Setting;
    std::string name;
    std::string value;
};

// Splits text into entries in file order. Lines end at CR, LF or the end of the text; a NUL byte
// also ends a line so that no value ever carries one into the C-string APIs that use it later.
std::vector<IniEntry> ParseIni(std::string_view text);

// Index of the first group whose name matches without regard to letter case, or -1.
int FindIniGroup(const std::vector<IniEntry>& entries, std::string_view group);

// Raw value of the first setting named `key` (any letter case) between group line `group` and the
// next group line; nothing when group is -1 or the key is absent.
std::optional<std::string> FindIniValue(const std::vector<IniEntry>& entries, int group,
                                        std::string_view key);

// Drops leading and trailing spaces and tabs.
std::string TrimIniValue(std::string_view value);

// Signed decimal from the start of value: leading white space skipped, reading stops at the first
// character that is not part of the number, 0 when none begins it. Out-of-range numbers saturate
// at the 32-bit limits, so a huge non-zero flag still counts as on.
std::int32_t ReadIniInteger(std::string_view value);

// Everything the settings file holds.
struct SettingsValues {
    std::string address = "127.0.0.1";
    std::string user = "Administrator";
    std::string password = "tepid";
    std::string in_name = "In From MIDI Yoke:  2";
    std::string out_name = "Out To MIDI Yoke:  1";
    std::array<std::int32_t, kFixedSettingCount> fix{};
};

inline constexpr char kSettingsGroup[] = "Surfmix";

// Reads the values of group "Surfmix" from parsed entries; defaults for whatever is missing.
SettingsValues ReadSettingsValues(const std::vector<IniEntry>& entries);

// The whole file as written: 46 lines, each ended by CR LF. CR, LF and NUL inside a value are
// written as spaces so every setting stays on its own line.
std::string FormatSettings(const SettingsValues& values);

}  // namespace surfmix
