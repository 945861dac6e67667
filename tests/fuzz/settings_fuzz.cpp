// Arbitrary bytes as a settings file, with and without a UTF-8 byte-order mark: reading always
// yields values, and what the program writes from any values reads back as those values (as far
// as one line can hold them: line ends become spaces, outer blanks are not kept).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "settings/ini.h"
#include "settings/settings.h"

namespace surfmix {
namespace {

using fuzz::Check;

bool Blank(char c) {
    return c == ' ' || c == '\t';
}

// A value as a single written line carries it.
std::string OnOneLine(std::string v) {
    for (char& c : v) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    std::size_t b = 0, e = v.size();
    while (b < e && Blank(v[b]))
        ++b;
    while (e > b && Blank(v[e - 1]))
        --e;
    return v.substr(b, e - b);
}

bool Same(const SettingsValues& a, const SettingsValues& b) {
    return a.address == b.address && a.user == b.user && a.password == b.password &&
           a.in_name == b.in_name && a.out_name == b.out_name && a.fix == b.fix;
}

void CheckRoundTrip(const SettingsValues& v, const char* what) {
    const std::string file = FormatSettings(v);
    int lines = 0;
    for (std::size_t i = 0; i < file.size(); ++i) {
        if (file[i] == '\n') ++lines;
        Check(file[i] != '\0', "NUL written");
        Check((file[i] == '\r') == (i + 1 < file.size() && file[i + 1] == '\n'),
              "line end other than CR LF written");
    }
    Check(lines == 46, "written file is not 46 lines");
    Check(file.size() >= 2 && file.compare(file.size() - 2, 2, "\r\n") == 0,
          "last line without CR LF");

    SettingsValues expected = v;
    for (std::string* s : {&expected.address, &expected.user, &expected.password, &expected.in_name,
                           &expected.out_name}) {
        *s = OnOneLine(*s);
    }
    Check(Same(SettingsFromFileText(file), expected), what);
}

}  // namespace
}  // namespace surfmix

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace surfmix;
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // The file as it is, and the same file as an editor saves it with a byte-order mark.
    const SettingsValues plain = SettingsFromFileText(bytes);
    const SettingsValues marked = SettingsFromFileText("\xEF\xBB\xBF" + bytes);
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") != 0) {
        // Linux works in UTF-8: the mark changes nothing there.
        Check(Same(plain, marked), "byte-order mark changed the values");
    }

    // What was read is written and read back unchanged.
    CheckRoundTrip(plain, "values read from a file did not survive a save");

    // Values from anywhere (an edited file, the device dialog) survive as one line each.
    FuzzedDataProvider in(data, size);
    SettingsValues any;
    any.address = in.ConsumeRandomLengthString(64);
    any.user = in.ConsumeRandomLengthString(64);
    any.password = in.ConsumeRandomLengthString(64);
    any.in_name = in.ConsumeRandomLengthString(64);
    any.out_name = in.ConsumeRandomLengthString(64);
    for (auto& f : any.fix)
        f = in.ConsumeIntegral<std::int32_t>();
    CheckRoundTrip(any, "arbitrary values did not survive a save");
    return 0;
}
