/*
 * Follows settings text through its stages: ParseIni splits it into groups, comments and settings,
 * the lookups search those entries, and ReadSettingsValues turns them into typed values with
 * defaults for what is missing. FormatSettings goes the other way, and the last test joins both
 * directions. The parser keeps the blanks at the end of a value, and they are gone once
 * ReadSettingsValues has run. Entries stay in file order, which is what gives the first match its
 * priority.
 */
#include "settings/ini.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace surfmix {
namespace {

// Flattens the entries into one string in their order, so a single comparison covers kind, name,
// value and count. The brackets make blanks at either end of a value visible.
std::string Describe(const std::vector<IniEntry>& entries) {
    std::string out;
    for (const IniEntry& e : entries) {
        switch (e.kind) {
            case IniKind::Group:
                out += "G<" + e.name + ">";
                break;
            case IniKind::Comment:
                out += "C<" + e.name + ">";
                break;
            case IniKind::Setting:
                out += "S<" + e.name + "|" + e.value + ">";
                break;
        }
    }
    return out;
}

TEST(IniParse, LineRules) {
    struct Case {
        std::string text;
        std::string entries;
    };
    // A key ends at the first equals sign, so later ones belong to the value. A semicolon starts a
    // comment only at the beginning of a line, and one blank after it is dropped. The length 12 in
    // the last row keeps the bytes behind the NUL, which would otherwise end the literal.
    const std::vector<Case> cases = {
        {"", ""},
        {"\r\n\n\r  \t\r\n", ""},
        // Every line end: CR LF, LF, CR, end of text.
        {"[A]\r\nk=1\nj=2\rl=3", "G<A>S<k|1>S<j|2>S<l|3>"},
        {"  \t[Surfmix]", "G<Surfmix>"},
        {"[Surfmix] trailing ; text", "G<Surfmix>"},
        {"[no close", "G<no close>"},
        {"[]", "G<>"},
        {";  two spaces", "C< two spaces>"},
        {";x", "C<x>"},
        {";", "C<>"},
        {"; ", "C<>"},
        {"key \t = \t value with = sign  ", "S<key|value with = sign  >"},
        {"key=", "S<key|>"},
        {"just a key  ", "S<just a key|>"},
        {"=value", "S<|value>"},
        {"a;b=c", "S<a;b|c>"},
        // A NUL ends a line: no value carries one.
        {std::string("User=ab\0cd=e", 12), "S<User|ab>S<cd|e>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Describe(ParseIni(c.text)), c.entries) << "text: " << c.text;
    }
}

TEST(IniLookup, GroupAndKeyAnyCaseFirstMatchWins) {
    const auto entries = ParseIni(
        "User=before any group\r\n"
        "[Other]\r\nUser=other group\r\n"
        "[SURFMIX]\r\nuser=first\r\nUSER=second\r\nEmpty=\r\n"
        "[Next]\r\nPassword=next group\r\n"
        "[Surfmix]\r\nPassword=second surfmix group\r\n");
    const int group = FindIniGroup(entries, "surfmix");
    // Entry 0 is the setting before any group, 1 is [Other], 2 its user and 3 is [SURFMIX].
    ASSERT_EQ(group, 3);
    EXPECT_EQ(FindIniValue(entries, group, "User"), "first");
    // An empty value is found and differs from a missing key, which gives nullopt.
    EXPECT_EQ(FindIniValue(entries, group, "empty"), "");
    // The search ends at the next group heading. Password stands only in later groups, even one of
    // the same name, so it is not found.
    EXPECT_EQ(FindIniValue(entries, group, "Password"), std::nullopt);
    // FindIniGroup returns -1 for a missing group. Passing that on finds nothing, not even the
    // User line that stands before the first group.
    EXPECT_EQ(FindIniValue(entries, -1, "User"), std::nullopt);
    EXPECT_EQ(FindIniGroup(entries, "Surfmix2"), -1);
}

TEST(IniLookup, SettingsValuesFromFile) {
    const auto v =
        ReadSettingsValues(ParseIni("[SURFMIX]\r\n"
                                    "ip_address=10.0.0.5\r\n"
                                    "User=\r\n"
                                    "User = second\r\n"
                                    "MSC_IN_DEV =   In From MIDI Yoke:  2   \r\n"
                                    "msc_out_dev=\tOut\t\r\n"
                                    "FIX_3 = 1abc\r\nFIX_4 = yes\r\nFIX_5 = -1\r\nfix_29=7\r\n"
                                    "[Surfmix]\r\nPassword=ignored\r\n"));
    EXPECT_EQ(v.address, "10.0.0.5");
    // The first User line counts although it is empty: neither the second line nor the default
    // replaces it.
    EXPECT_EQ(v.user, "");
    // The only Password line is in the second group of that name, so the default remains.
    EXPECT_EQ(v.password, "tepid");
    // Outer blanks go, but the two inside stay, as they are part of the device name.
    EXPECT_EQ(v.in_name, "In From MIDI Yoke:  2");
    EXPECT_EQ(v.out_name, "Out");
    EXPECT_EQ(v.fix[3], 1);
    EXPECT_EQ(v.fix[4], 0);
    EXPECT_EQ(v.fix[5], -1);
    EXPECT_EQ(v.fix[29], 7);
    EXPECT_EQ(v.fix[0], 0);
}

// Blanks may stand before the sign but not after it, and reading stops at the first character that
// is no digit: "0x10" gives 0 and "12 34" gives 12. Numbers out of range stop at the nearest limit
// instead of wrapping, so 2147483648 gives 2147483647.
TEST(IniInteger, ReadsLeadingSignedDecimal) {
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    const std::vector<std::pair<std::string, std::int32_t>> cases = {
        {"1abc", 1},
        {"yes", 0},
        {"-1", -1},
        {"", 0},
        {"  \t+5", 5},
        {"007", 7},
        {"-", 0},
        {"- 1", 0},
        {"0x10", 0},
        {"12 34", 12},
        {"2147483647", kMax},
        {"-2147483648", kMin},
        {"2147483648", kMax},
        {"-99999999999999999999", kMin},
        {"99999999999999999999999999999999", kMax},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(ReadIniInteger(text), want) << text;
}

// The file a first start writes, byte for byte.
const char kDefaultFile[] =
    "[Surfmix]\r\n"
    "; Surfmix is free software under the WTFPL.\r\n"
    "; -----------------------------------------\r\n"
    "; \r\n"
    "; Enter the IP address of the MA2 Console... (perhaps your network card's address or "
    "127.0.0.1 for local only)\r\n"
    "IP_Address = 127.0.0.1\r\n"
    "; Enter the username on the MA2 Console...\r\n"
    "User = Administrator\r\n"
    "; Enter the password for the said username on the MA2 Console...\r\n"
    "Password = tepid\r\n"
    "; \r\n"
    "; You don't need to change these setting, they are saved after selecting the devices the "
    "first time.\r\n"
    "MSC_IN_DEV = In From MIDI Yoke:  2\r\n"
    "MSC_OUT_DEV = Out To MIDI Yoke:  1\r\n"
    "; \r\n"
    "; \r\n"
    "FIX_0 = 0\r\nFIX_1 = 0\r\nFIX_2 = 0\r\nFIX_3 = 0\r\nFIX_4 = 0\r\nFIX_5 = 0\r\n"
    "FIX_6 = 0\r\nFIX_7 = 0\r\nFIX_8 = 0\r\nFIX_9 = 0\r\nFIX_10 = 0\r\nFIX_11 = 0\r\n"
    "FIX_12 = 0\r\nFIX_13 = 0\r\nFIX_14 = 0\r\nFIX_15 = 0\r\nFIX_16 = 0\r\nFIX_17 = 0\r\n"
    "FIX_18 = 0\r\nFIX_19 = 0\r\nFIX_20 = 0\r\nFIX_21 = 0\r\nFIX_22 = 0\r\nFIX_23 = 0\r\n"
    "FIX_24 = 0\r\nFIX_25 = 0\r\nFIX_26 = 0\r\nFIX_27 = 0\r\nFIX_28 = 0\r\nFIX_29 = 0\r\n";

TEST(IniFormat, DefaultFileIsTheFixedLayout) {
    const std::string text = FormatSettings(SettingsValues{});
    EXPECT_EQ(text, kDefaultFile);

    // 46 lines, each ended by CR LF, and a notice of exactly 41 characters.
    size_t lines = 0;
    // Moving on by 2 steps over the CR LF just found, so no pair is counted twice.
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) {
        ++lines;
    }
    EXPECT_EQ(lines, 46u);
    // Start of the notice's text: 2 for the CR LF that ends the group line and 2 for the semicolon
    // and blank.
    const size_t notice = text.find("\r\n") + 4;
    EXPECT_EQ(text.find("\r\n", notice) - notice, 41u);
}

TEST(IniFormat, WrittenValuesReadBackAndStayOnTheirLines) {
    SettingsValues v;
    v.address = "10.1.2.3";
    v.user = "";
    // Holds the characters that separate keys, comments and groups. They must survive because they
    // come after the first equals sign.
    v.password = "p=w;[x]";
    v.in_name = "In\r\nFIX_0 = 9";  // a line end inside a value must not make a new setting
    v.out_name = "Out To MIDI Yoke:  4";
    // Mixes signs and sizes: 3 gives -3, 4 gives 4000. A setting written under the wrong number
    // would therefore show.
    for (int n = 0; n < kFixedSettingCount; ++n)
        v.fix[n] = n % 3 == 0 ? -n : n * 1000;
    // The lowest value has no positive counterpart in 32 bits, so formatting by negating it first
    // would overflow.
    v.fix[29] = std::numeric_limits<std::int32_t>::min();

    const std::string text = FormatSettings(v);
    const auto back = ReadSettingsValues(ParseIni(text));
    EXPECT_EQ(back.address, v.address);
    // An empty user must read back as empty, not as the default name.
    EXPECT_EQ(back.user, "");
    EXPECT_EQ(back.password, v.password);
    // CR and LF each become one blank, hence the two blanks here.
    EXPECT_EQ(back.in_name, "In  FIX_0 = 9");
    EXPECT_EQ(back.out_name, v.out_name);
    // Includes fix[0], which is 0: the text hidden in the input name did not set it to 9.
    EXPECT_EQ(back.fix, v.fix);
    EXPECT_NE(text.find("FIX_29 = -2147483648\r\n"), std::string::npos);
}

}  // namespace
}  // namespace surfmix
