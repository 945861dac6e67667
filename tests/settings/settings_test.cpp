#include "settings/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "core/state.h"
#include "settings/ini.h"
#include "ui/ui_script.h"

namespace surfmix {
namespace {

namespace fs = std::filesystem;

const char kNewFileText[] =
    "A new settings file called 'Surfmix.ini' has been created in the directory where this "
    "program was run. Please edit this file with notepad to update your credentials and IP "
    "address for your MA2 console, then run Surfmix.exe again.";

void WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test runs in a fresh directory of its own, with the scripted toolkit for messages.
class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetSharedState();
        SetSaveCapacityForTest(-1);
        ui::SetUi(&ui_);
        home_ = fs::current_path();
        std::random_device random;
        dir_ = fs::temp_directory_path() /
               ("surfmix-settings-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(random()));
        fs::create_directories(dir_);
        fs::current_path(dir_);
    }
    void TearDown() override {
        SetSaveCapacityForTest(-1);
        fs::current_path(home_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
        ui::SetUi(nullptr);
    }

    static std::vector<std::string> DirectoryNames() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(".")) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

    static void ExpectDefaults() {
        EXPECT_EQ(ConsoleAddress, "127.0.0.1");
        EXPECT_EQ(ConsoleUser, "Administrator");
        EXPECT_EQ(ConsolePassword, "tepid");
        EXPECT_EQ(ConsoleInName, "In From MIDI Yoke:  2");
        EXPECT_EQ(ConsoleOutName, "Out To MIDI Yoke:  1");
        for (int n = 0; n < kFixedSettingCount; ++n)
            EXPECT_EQ(Load(FixFlags[n]), 0) << n;
    }

    ui::ScriptedToolkit ui_;
    fs::path home_;
    fs::path dir_;
};

TEST_F(SettingsTest, MissingFileIsWrittenWithDefaultsAndAnnounced) {
    Store(FixFlags[3], 5);  // left over from before: the load must reset it
    LoadSettings();

    ExpectDefaults();
    EXPECT_EQ(ReadFile("Surfmix.ini"), FormatSettings(SettingsValues{}));
    EXPECT_EQ(DirectoryNames(), std::vector<std::string>{"Surfmix.ini"});
    const auto messages = ui_.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "Surfmix");
    EXPECT_EQ(messages[0].text, kNewFileText);
    EXPECT_EQ(messages[0].buttons, ui::Buttons::Ok);
}

TEST_F(SettingsTest, ExistingFileIsReadAndNotRewritten) {
    const std::string file =
        "; operator's own notes\r\n"
        "[SURFMIX]\n"
        "ip_address=10.0.0.5\n"
        "User=\n"
        "User = second\n"
        "  Password =  se cret \t\n"
        "MSC_IN_DEV =   In From MIDI Yoke:  2   \n"
        "FIX_3 = 1abc\nFIX_4 = yes\nFIX_5 = -1\nFIX_29 = 12\n"
        "[Surfmix]\nMSC_OUT_DEV = second group\n";
    WriteFile("Surfmix.ini", file);
    LoadSettings();

    EXPECT_EQ(ConsoleAddress, "10.0.0.5");
    EXPECT_EQ(ConsoleUser, "");
    EXPECT_EQ(ConsolePassword, "se cret");
    EXPECT_EQ(ConsoleInName, "In From MIDI Yoke:  2");
    EXPECT_EQ(ConsoleOutName, "Out To MIDI Yoke:  1");
    EXPECT_EQ(Load(FixFlags[3]), 1);
    EXPECT_EQ(Load(FixFlags[4]), 0);
    EXPECT_EQ(Load(FixFlags[5]), -1);
    EXPECT_EQ(Load(FixFlags[29]), 12);
    EXPECT_TRUE(ui_.Messages().empty());
    EXPECT_EQ(ReadFile("Surfmix.ini"), file);
}

TEST_F(SettingsTest, BadOrForeignFilesLoadWithoutCrashOrRewrite) {
    std::mt19937 gen(7);
    std::string garbage(64 * 1024, '\0');
    for (char& c : garbage)
        c = static_cast<char>(gen());
    const std::string huge(1 << 20, 'x');

    struct Case {
        const char* what;
        std::string file;
        std::string user;  // what ConsoleUser ends up as
    };
    const std::vector<Case> cases = {
        {"empty", "", "Administrator"},
        {"other group only", "[Other]\r\nUser = bob\r\n", "Administrator"},
        {"binary garbage", garbage, "Administrator"},
        {"garbage before the group", garbage + "\n[Surfmix]\nUser=bob", "bob"},
        {"no line ends, one group line", "[Surfmix] User = bob", "Administrator"},
        {"no line ends, no group", "User = bob", "Administrator"},
        {"1 MB line before the keys", "[Surfmix]\r\n" + huge + "\r\nUser = bob\r\n", "bob"},
        {"1 MB value", "[Surfmix]\r\nUser = " + huge + "\r\n", huge},
        {"1 MB group name", "[" + huge + "]\r\nUser = bob\r\n", "Administrator"},
        {"UTF-16 file", std::string("\xFF\xFE[\0S\0u\0r\0f\0m\0i\0x\0]\0", 20), "Administrator"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetSharedState();
        WriteFile("Surfmix.ini", c.file);
        LoadSettings();
        EXPECT_EQ(ConsoleUser, c.user);
        EXPECT_EQ(ConsoleAddress, "127.0.0.1");
        EXPECT_EQ(Load(FixFlags[0]), 0);
        EXPECT_TRUE(ui_.Messages().empty());
        EXPECT_TRUE(ReadFile("Surfmix.ini") == c.file);
    }
}

TEST_F(SettingsTest, Utf8FileWithMarkIsConvertedAndSavedWithoutIt) {
    WriteFile("Surfmix.ini",
              "\xEF\xBB\xBF[Surfmix]\r\nUser = caf\xC3\xA9\r\nIP_Address = 10.0.0.9\r\n"
              "FIX_1 = 1\r\n[Other]\r\nkept = no\r\n");
    LoadSettings();
#ifdef _WIN32
    if (GetACP() != 1252) GTEST_SKIP() << "expects the Western European ANSI code page";
    const std::string user = "caf\xE9";
#else
    const std::string user = "caf\xC3\xA9";  // Linux text is UTF-8 already
#endif
    EXPECT_EQ(ConsoleUser, user);
    EXPECT_EQ(ConsoleAddress, "10.0.0.9");
    EXPECT_EQ(Load(FixFlags[1]), 1);

    // Saving rewrites the whole file in the fixed layout, in the code page, without the mark.
    ASSERT_TRUE(SaveSettings());
    SettingsValues want;
    want.user = user;
    want.address = "10.0.0.9";
    want.fix[1] = 1;
    EXPECT_EQ(ReadFile("Surfmix.ini"), FormatSettings(want));
    EXPECT_EQ(DirectoryNames(), std::vector<std::string>{"Surfmix.ini"});
}

TEST_F(SettingsTest, FailedWriteLeavesTheOldFileIntact) {
    const std::string old_file = "[Surfmix]\r\nUser = operator\r\nPassword = hunter2\r\n";
    WriteFile("Surfmix.ini", old_file);
    LoadSettings();
    ConsoleUser = "changed";
    SettingsValues want;
    want.user = "changed";
    want.password = "hunter2";
    const long full_size = static_cast<long>(FormatSettings(want).size());
    // The disk fills up at every possible byte of the new file.
    for (long capacity = 0; capacity < full_size; ++capacity) {
        SCOPED_TRACE(capacity);
        WriteFile("Surfmix.ini", old_file);
        SetSaveCapacityForTest(capacity);
        EXPECT_FALSE(SaveSettings());
        EXPECT_EQ(ReadFile("Surfmix.ini"), old_file);
        EXPECT_EQ(DirectoryNames(), std::vector<std::string>{"Surfmix.ini"});
    }
    SetSaveCapacityForTest(-1);
    EXPECT_TRUE(SaveSettings());
    EXPECT_EQ(ReadFile("Surfmix.ini"), FormatSettings(want));
}

TEST_F(SettingsTest, FirstStartWithFailingWriteStillAnnouncesAndUsesDefaults) {
    SetSaveCapacityForTest(10);
    LoadSettings();
    ExpectDefaults();
    EXPECT_TRUE(DirectoryNames().empty());
    const auto messages = ui_.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, kNewFileText);
}

TEST_F(SettingsTest, FileThatCannotBeReadOrReplacedIsLeftAlone) {
    // A directory in the file's place: it cannot be read as a file nor replaced by one.
    fs::create_directory("Surfmix.ini");
    WriteFile("Surfmix.ini/inside", "data");
    LoadSettings();
    ExpectDefaults();
    EXPECT_TRUE(ui_.Messages().empty());
    EXPECT_FALSE(SaveSettings());
    EXPECT_TRUE(fs::is_directory("Surfmix.ini"));
    EXPECT_EQ(ReadFile("Surfmix.ini/inside"), "data");
    EXPECT_EQ(DirectoryNames(), std::vector<std::string>{"Surfmix.ini"});
}

TEST_F(SettingsTest, UnwritablePlacesKeepTheOldFileAndOnlyTheFirstStartSpeaks) {
    const std::string old_file = "[Surfmix]\r\nUser = operator\r\n";
    const struct {
        const char* name;
        void (*block)();    // makes the save impossible
        void (*unblock)();  // so the directory can be cleaned up
    } cases[] = {
        {"the temporary file's name is taken by a directory",
         [] { fs::create_directory("Surfmix.ini.tmp"); }, [] { fs::remove("Surfmix.ini.tmp"); }},
        {"the settings file is read-only",
         [] {
             fs::permissions(
                 "Surfmix.ini",
                 fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                 fs::perm_options::remove);
         },
         [] { fs::permissions("Surfmix.ini", fs::perms::owner_write, fs::perm_options::add); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile("Surfmix.ini", old_file);
        c.block();
        LoadSettings();
        ConsoleUser = "changed";
        EXPECT_FALSE(SaveSettings());
        EXPECT_TRUE(ui_.Messages().empty());
        EXPECT_EQ(ReadFile("Surfmix.ini"), old_file);
        c.unblock();
        EXPECT_TRUE(fs::exists("Surfmix.ini"));
        for (const auto& name : DirectoryNames())
            EXPECT_EQ(name, "Surfmix.ini");
    }

    // First start where nothing can be written: the operator is still told, and the program goes
    // on with the defaults.
    fs::remove("Surfmix.ini");
    fs::create_directory("Surfmix.ini.tmp");
    LoadSettings();
    ExpectDefaults();
    ASSERT_EQ(ui_.Messages().size(), 1u);
    EXPECT_EQ(ui_.Messages()[0].text, kNewFileText);
    EXPECT_FALSE(fs::exists("Surfmix.ini"));
}

#ifndef _WIN32
TEST_F(SettingsTest, PrivateFileStaysPrivateAfterSave) {
    WriteFile("Surfmix.ini", "[Surfmix]\r\nPassword = secret\r\n");
    ASSERT_EQ(chmod("Surfmix.ini", 0600), 0);
    LoadSettings();
    ASSERT_TRUE(SaveSettings());
    struct stat st {};
    ASSERT_EQ(stat("Surfmix.ini", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(ReadFile("Surfmix.ini").find("\r\nPassword = secret\r\n"), std::string::npos);
}
#endif

}  // namespace
}  // namespace surfmix
