#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/state.h"
#include "settings/ini.h"
#include "ui/ui_script.h"

namespace surfmix {
namespace {

namespace fs = std::filesystem;

// The first start's message, for a file in the current directory. On Linux it names the file by
// its full path (the menu starts the program in a hidden folder) with a command that opens it.
std::string NewFileText() {
#ifdef _WIN32
    return "A new settings file called 'Surfmix.ini' has been created in the directory where this "
           "program was run. Please edit this file with notepad to update your credentials and IP "
           "address for your MA2 console, then run Surfmix.exe again.";
#else
    const std::string path = (fs::current_path() / "Surfmix.ini").string();
    std::string quoted;  // the shell's way of putting a quote inside single quotes
    for (char c : path)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return "A new settings file called 'Surfmix.ini' has been created at\r\n" + path +
           "\r\n\r\nPlease edit this file with a text editor (in a terminal: nano '" + quoted +
           "') to update your credentials and IP address for your MA2 console, then start Surfmix "
           "again.";
#endif
}

// How the messages name the file: by its full path on Linux, by its name on Windows.
std::string FilePlace() {
#ifdef _WIN32
    return "'Surfmix.ini'";
#else
    return (fs::current_path() / "Surfmix.ini").string();
#endif
}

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
    EXPECT_EQ(messages[0].text, NewFileText());
    EXPECT_EQ(messages[0].buttons, ui::Buttons::Ok);
}

#ifndef _WIN32
// The message's command is meant to be pasted into a terminal: a folder whose name holds blanks
// and quotes must still give the file's path as one word.
TEST_F(SettingsTest, NewFileMessageGivesACommandThatNamesTheFile) {
    const fs::path folder = dir_ / "Bob's show  \"2\" $HOME";
    fs::create_directory(folder);
    fs::current_path(folder);
    LoadSettings();
    ASSERT_EQ(ui_.Messages().size(), 1u);
    const std::string text = ui_.Messages()[0].text;
    const std::string path = (folder / "Surfmix.ini").string();
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_NE(text.find("\r\n" + path + "\r\n"), std::string::npos) << text;

    const size_t from = text.find("nano ");
    const size_t to = text.find(") to update");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    const std::string word = text.substr(from + 5, to - from - 5);
    std::FILE* shell = popen(("printf %s " + word).c_str(), "r");
    ASSERT_NE(shell, nullptr);
    std::string echoed;
    char buffer[512];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, shell)) > 0;)
        echoed.append(buffer, n);
    EXPECT_EQ(pclose(shell), 0);
    EXPECT_EQ(echoed, path);
}
#endif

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
    EXPECT_EQ(messages[0].text, NewFileText());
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
    EXPECT_EQ(ui_.Messages()[0].text, NewFileText());
    EXPECT_FALSE(fs::exists("Surfmix.ini"));
}

// The file as an operator left it, for the cases that must not lose it.
const char kOperatorFile[] = "[Surfmix]\r\nUser = operator\r\nPassword = hunter2\r\n";

// Every name below the current directory with what it holds: bytes, link target or "folder".
std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(".")) {
        const fs::file_status st = fs::symlink_status(e.path());
        std::string held = fs::is_symlink(st)     ? "link to " + fs::read_symlink(e.path()).string()
                           : fs::is_directory(st) ? "folder"
                           : !fs::is_regular_file(st) ? "special file"
                                                      : ReadFile(e.path().string());
        names[e.path().generic_string()] = held;
    }
    return names;
}

#ifdef _WIN32
HANDLE g_holder = INVALID_HANDLE_VALUE;
#else
// Root reads every file whatever its mode: the load then runs as "nobody" to meet the refusal.
void LoseReadRightsIfRoot() {
    if (geteuid() == 0) {
        ASSERT_EQ(seteuid(65534), 0);
    }
}
#endif

void RegainRights() {
#ifndef _WIN32
    if (getuid() == 0 && geteuid() != 0) {
        ASSERT_EQ(seteuid(0), 0);
    }
#endif
}

TEST_F(SettingsTest, UnreadableFileIsAnnouncedOnceAndNeverWrittenOver) {
    const struct {
        const char* name;
        void (*create)();   // what the operator left there
        void (*block)();    // makes it unreadable for the load
        void (*release)();  // makes it readable again, where that is possible
    } cases[] = {
        {"a folder of that name (on Linux the read itself fails)",
         [] {
             fs::create_directory("Surfmix.ini");
             WriteFile("Surfmix.ini/inside", "data");
         },
         [] {}, [] {}},
#ifdef _WIN32
        {"held open without sharing by another program",
         [] { WriteFile("Surfmix.ini", kOperatorFile); },
         [] {
             g_holder = CreateFileA("Surfmix.ini", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
             ASSERT_NE(g_holder, INVALID_HANDLE_VALUE);
         },
         [] { CloseHandle(g_holder); }},
#else
        // Writable, so only the refusal after a failed read keeps a save from replacing it.
        {"no read permission", [] { WriteFile("Surfmix.ini", kOperatorFile); },
         [] {
             ASSERT_EQ(chmod("Surfmix.ini", 0200), 0);
             LoseReadRightsIfRoot();
         },
         [] { ASSERT_EQ(chmod("Surfmix.ini", 0644), 0); }},
        {"links in a loop",
         [] {
             fs::create_symlink("loop.ini", "Surfmix.ini");
             fs::create_symlink("Surfmix.ini", "loop.ini");
         },
         [] {}, [] {}},
        // Opening a named pipe for reading waits for a writer: the load must not.
        {"a named pipe of that name", [] { ASSERT_EQ(mkfifo("Surfmix.ini", 0600), 0); }, [] {},
         [] {}},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directory(dir_ / c.name);
        fs::current_path(dir_ / c.name);
        c.create();
        const auto before = Snapshot();
        const size_t shown = ui_.Messages().size();
        Store(FixFlags[2], 1);  // left over from before: the load must reset it

        c.block();
        LoadSettings();
        RegainRights();
        ExpectDefaults();
        const auto messages = ui_.Messages();
        ASSERT_EQ(messages.size(), shown + 1);
        EXPECT_EQ(messages.back().title, "Oops - Error!");
        EXPECT_NE(messages.back().text.find(FilePlace()), std::string::npos);
        EXPECT_EQ(messages.back().buttons, ui::Buttons::Ok);

        // The device dialog and the Save button both save: neither writes, and neither speaks.
        ConsoleInName = "picked in the device dialog";
        EXPECT_FALSE(SaveSettings());
        Store(FixFlags[0], 1);
        c.release();
        // Readable now, but this run never saw what it holds.
        EXPECT_FALSE(SaveSettings());
        EXPECT_EQ(ui_.Messages().size(), shown + 1);
        EXPECT_EQ(Snapshot(), before);

        // The next start reads it afresh.
        std::error_code ec;
        if (fs::is_regular_file("Surfmix.ini", ec) && ReadFile("Surfmix.ini") == kOperatorFile) {
            LoadSettings();
            EXPECT_EQ(ConsoleUser, "operator");
            EXPECT_TRUE(SaveSettings());
        }
        fs::current_path(dir_);
    }
}

#ifndef _WIN32
// Sets the umask for one scope.
class Umask {
  public:
    explicit Umask(mode_t mask) : old_(umask(mask)) {}
    ~Umask() { umask(old_); }

  private:
    mode_t old_;
};

mode_t ModeOf(const char* name) {
    struct stat st {};
    EXPECT_EQ(stat(name, &st), 0) << name;
    return st.st_mode & 07777;
}

TEST_F(SettingsTest, SaveWritesThroughLinksAndKeepsThem) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link, what it points to
    } cases[] = {
        {"relative", {{"Surfmix.ini", "real/Surfmix.ini"}}},
        {"absolute", {{"Surfmix.ini", (dir_ / "absolute" / "real" / "Surfmix.ini").string()}}},
        // Each relative target counts from its own link's folder.
        {"link to a link", {{"Surfmix.ini", "real/alias.ini"}, {"real/alias.ini", "Surfmix.ini"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(dir_ / c.name / "real");
        fs::current_path(dir_ / c.name);
        WriteFile("real/Surfmix.ini", kOperatorFile);
        ASSERT_EQ(chmod("real/Surfmix.ini", 0640), 0);
        for (const auto& [link, target] : c.links)
            fs::create_symlink(target, link);
        const auto before = Snapshot();

        LoadSettings();
        EXPECT_EQ(ConsoleUser, "operator");
        ConsoleUser = "changed";
        ASSERT_TRUE(SaveSettings());

        for (const auto& [link, target] : c.links) {
            EXPECT_TRUE(fs::is_symlink(link)) << link;
            EXPECT_EQ(fs::read_symlink(link).string(), target);
        }
        SettingsValues want;
        want.user = "changed";
        want.password = "hunter2";
        EXPECT_EQ(ReadFile("real/Surfmix.ini"), FormatSettings(want));
        EXPECT_EQ(ModeOf("real/Surfmix.ini"), 0640u);
        auto after = Snapshot();
        after["./real/Surfmix.ini"] = before.at("./real/Surfmix.ini");
        EXPECT_EQ(after, before);  // no temporary file left anywhere
        EXPECT_TRUE(ui_.Messages().empty());
        fs::current_path(dir_);
    }
}

// A link to nothing is the operator's choice of place: the new file is made there.
TEST_F(SettingsTest, LinkToNothingGetsItsTargetCreated) {
    const struct {
        const char* name;
        const char* target;
        bool created;
    } cases[] = {
        {"target's folder exists", "real/Surfmix.ini", true},
        {"target's folder missing", "missing/Surfmix.ini", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(dir_ / c.name / "real");
        fs::current_path(dir_ / c.name);
        fs::create_symlink(c.target, "Surfmix.ini");
        const size_t shown = ui_.Messages().size();

        LoadSettings();
        ExpectDefaults();
        ASSERT_EQ(ui_.Messages().size(), shown + 1);
        EXPECT_EQ(ui_.Messages().back().text, NewFileText());
        EXPECT_EQ(fs::read_symlink("Surfmix.ini").string(), c.target);
        if (c.created) {
            EXPECT_EQ(ReadFile(c.target), FormatSettings(SettingsValues{}));
            EXPECT_EQ(ModeOf(c.target), 0600u);
            EXPECT_EQ(Snapshot().size(), 3u);  // the link, the folder and the new file
        } else {
            EXPECT_EQ(Snapshot().size(), 2u);  // the link and the empty folder
        }
        fs::current_path(dir_);
    }
}

TEST_F(SettingsTest, NewFileIsPrivateWhateverTheUmask) {
    const struct {
        mode_t umask;
        bool leftover_temp;  // a world-readable temporary file from a crashed save
    } cases[] = {{0, false}, {022, false}, {0277, false}, {022, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "umask " << std::oct << c.umask << " leftover " << c.leftover_temp);
        fs::remove("Surfmix.ini");
        if (c.leftover_temp) {
            WriteFile("Surfmix.ini.tmp", "junk");
            ASSERT_EQ(chmod("Surfmix.ini.tmp", 0666), 0);
        }
        {
            Umask mask(c.umask);
            LoadSettings();
        }
        EXPECT_EQ(ModeOf("Surfmix.ini"), 0600u);
        EXPECT_EQ(ReadFile("Surfmix.ini"), FormatSettings(SettingsValues{}));
        EXPECT_EQ(DirectoryNames(), std::vector<std::string>{"Surfmix.ini"});
    }
}

TEST_F(SettingsTest, ExistingFileKeepsItsModeOnSave) {
    Umask mask(077);  // a new file would get 0600: any other mode must come from the old file
    for (mode_t mode : {0600, 0640, 0644, 0666}) {
        SCOPED_TRACE(testing::Message() << std::oct << mode);
        WriteFile("Surfmix.ini", "[Surfmix]\r\nPassword = secret\r\n");
        ASSERT_EQ(chmod("Surfmix.ini", mode), 0);
        LoadSettings();
        ConsoleUser = "changed";
        ASSERT_TRUE(SaveSettings());
        EXPECT_EQ(ModeOf("Surfmix.ini"), mode);
        const std::string file = ReadFile("Surfmix.ini");
        EXPECT_NE(file.find("\r\nPassword = secret\r\n"), std::string::npos);
        EXPECT_NE(file.find("\r\nUser = changed\r\n"), std::string::npos);
    }
}
#endif

}  // namespace
}  // namespace surfmix
