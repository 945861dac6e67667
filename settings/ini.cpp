/*
 * Turns settings text into a flat list of entries and settings values back into text. ParseIni
 * cuts the text into lines and ParseLine sorts each into a group, comment or setting. A group
 * holds no children: its settings are the entries between it and the next group, so lookups take
 * the group's index and scan forward. ReadSettingsValues builds on those lookups, while
 * FormatSettings works from the values alone, so comments and unknown keys in a parsed file are
 * not carried over. Key names are spelled out in both functions and must be changed together.
 */
#include "settings/ini.h"

#include <limits>

namespace surfmix {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}
// Shared by reading and writing, so the characters that would end a line in ParseIni are the ones
// FormatSettings replaces.
bool IsLineEnd(char c) {
    return c == '\r' || c == '\n' || c == '\0';
}

// ASCII-only folding: group and key names are ASCII, and a locale must not change the match.
char Fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
    // Whole names must match, so FIX_1 does not find FIX_10.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Fold(a[i]) != Fold(b[i])) return false;
    }
    return true;
}

// The line must be non-empty with its leading blanks gone, since front() is called at once;
// ParseIni sees to both.
IniEntry ParseLine(std::string_view line) {
    IniEntry e;
    if (line.front() == ';') {
        e.kind = IniKind::Comment;
        line.remove_prefix(1);
        // Drops just the one space that FormatSettings puts after the semicolon; further
        // indentation stays in the text.
        if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        e.name = line;
    } else if (line.front() == '[') {
        e.kind = IniKind::Group;
        line.remove_prefix(1);
        // Text after the bracket is ignored, and without a closing bracket the rest of the line is
        // the name. Blanks inside the brackets count as part of it.
        e.name = line.substr(0, line.find(']'));
    } else {
        e.kind = IniKind::Setting;
        // The first '=' splits the line, so "Password = a=b;c" gives the value "a=b;c". With no
        // '=' the whole line becomes the key and the value stays empty.
        size_t eq = line.find('=');
        std::string_view key = line.substr(0, eq);
        while (!key.empty() && IsBlank(key.back()))
            key.remove_suffix(1);
        e.name = key;
        if (eq != std::string_view::npos) {
            std::string_view value = line.substr(eq + 1);
            while (!value.empty() && IsBlank(value.front()))
                value.remove_prefix(1);
            e.value = value;
        }
    }
    return e;
}

}  // namespace

std::vector<IniEntry> ParseIni(std::string_view text) {
    std::vector<IniEntry> entries;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = pos;
        while (end < text.size() && !IsLineEnd(text[end]))
            ++end;
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;  // one line-end character; CR LF leaves an empty line, which is skipped
        while (!line.empty() && IsBlank(line.front()))
            line.remove_prefix(1);
        if (line.empty()) continue;
        entries.push_back(ParseLine(line));
    }
    return entries;
}

// When a group name occurs twice, settings under the second one are not found through this index.
int FindIniGroup(const std::vector<IniEntry>& entries, std::string_view group) {
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].kind == IniKind::Group && SameName(entries[i].name, group)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::optional<std::string> FindIniValue(const std::vector<IniEntry>& entries, int group,
                                        std::string_view key) {
    // Without this test, -1 would wrap to index 0 below and settings ahead of the first group
    // would be found.
    if (group < 0) return std::nullopt;
    for (size_t i = static_cast<size_t>(group) + 1; i < entries.size(); ++i) {
        const IniEntry& e = entries[i];
        if (e.kind == IniKind::Group) break;
        // The first of several equal keys wins.
        if (e.kind == IniKind::Setting && SameName(e.name, key)) return e.value;
    }
    return std::nullopt;
}

std::string TrimIniValue(std::string_view value) {
    while (!value.empty() && IsBlank(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && IsBlank(value.back()))
        value.remove_suffix(1);
    return std::string(value);
}

std::int32_t ReadIniInteger(std::string_view value) {
    size_t i = 0;
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < value.size() && space(value[i]))
        ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
        negative = value[i] == '-';
        ++i;
    }
    // Accumulate as a magnitude in 64 bits and stop growing past the 32-bit range.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (value[i] - '0');
        // The cap is 2147483648, one past the positive limit, so that -2147483648 comes out exact.
        // Capping at each digit also keeps the multiplication within 64 bits: "99999999999"
        // reaches the cap at its tenth digit, returns to it at the eleventh, and ends as
        // 2147483647 below.
        if (magnitude > kLimit) magnitude = kLimit;
    }
    std::int64_t result = negative ? -magnitude : magnitude;
    if (result > std::numeric_limits<std::int32_t>::max()) {
        result = std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(result);
}

SettingsValues ReadSettingsValues(const std::vector<IniEntry>& entries) {
    SettingsValues v;
    const int group = FindIniGroup(entries, kSettingsGroup);
    // A default survives only when the key is absent; "User =" is found and gives an empty string.
    auto read_string = [&](std::string_view key, std::string& out) {
        if (auto found = FindIniValue(entries, group, key)) out = TrimIniValue(*found);
    };
    read_string("IP_Address", v.address);
    read_string("User", v.user);
    read_string("Password", v.password);
    read_string("MSC_IN_DEV", v.in_name);
    read_string("MSC_OUT_DEV", v.out_name);
    for (int n = 0; n < kFixedSettingCount; ++n) {
        auto found = FindIniValue(entries, group, "FIX_" + std::to_string(n));
        v.fix[n] = found ? ReadIniInteger(*found) : 0;
    }
    return v;
}

std::string FormatSettings(const SettingsValues& values) {
    std::string out;
    out.reserve(1024);
    auto line = [&](std::string_view text) {
        out += text;
        out += "\r\n";
    };
    auto comment = [&](std::string_view text) {
        out += "; ";
        line(text);
    };
    auto setting = [&](std::string_view key, std::string_view value) {
        out += key;
        out += " = ";
        // Replaced one for one: "a", CR, LF, "b" becomes "a", two spaces, "b".
        for (char c : value)
            out += IsLineEnd(c) ? ' ' : c;
        out += "\r\n";
    };

    // Must come before the settings, because FindIniValue looks only after the group's entry.
    line(std::string("[") + kSettingsGroup + "]");
    comment("Surfmix is free software under the WTFPL.");
    comment("-----------------------------------------");
    comment("");
    comment(
        "Enter the IP address of the MA2 Console... (perhaps your network card's address or "
        "127.0.0.1 for local only)");
    setting("IP_Address", values.address);
    comment("Enter the username on the MA2 Console...");
    setting("User", values.user);
    comment("Enter the password for the said username on the MA2 Console...");
    setting("Password", values.password);
    comment("");
    comment(
        "You don't need to change these setting, they are saved after selecting the devices the "
        "first time.");
    setting("MSC_IN_DEV", values.in_name);
    setting("MSC_OUT_DEV", values.out_name);
    comment("");
    comment("");
    for (int n = 0; n < kFixedSettingCount; ++n) {
        setting("FIX_" + std::to_string(n), std::to_string(values.fix[n]));
    }
    return out;
}

}  // namespace surfmix
