// The main window on the scripted toolkit: every control as the table has it, and what each web
// button opens.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "core/state.h"
#include "tests/app/main_window_table.h"
#include "ui/ui_script.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace surfmix {
namespace {

using testing::kMainControls;
using ui::ScriptedToolkit;

// Builds the main window on a scripted toolkit and compares what was created or opened with fixed
// expectations, then checks separately how the document folder is chosen from a program's folder.
// The fixture installs its toolkit as the global UI before each window test and takes it out
// afterwards. Control kinds come from two different enums, so both are turned into words before
// they are compared. The folder test needs no toolkit and works on a temporary tree that it builds
// and deletes itself.
std::string KindName(ScriptedToolkit::Kind kind) {
    switch (kind) {
        case ScriptedToolkit::Kind::Label:
            return "label";
        case ScriptedToolkit::Kind::Checkbox:
            return "checkbox";
        case ScriptedToolkit::Kind::Button:
            return "button";
        case ScriptedToolkit::Kind::Frame:
            return "frame";
        case ScriptedToolkit::Kind::List:
            return "list";
    }
    return "?";
}

// The folder of this test program, where the main window looks for its documents.
std::filesystem::path ProgramFolder() {
#ifdef _WIN32
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::filesystem::path(path).parent_path();
#else
    // This link points at the running executable, so the result does not depend on the current
    // directory.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
#endif
}

// The leading :: is needed: inside surfmix, plain testing means surfmix::testing, the namespace of
// the table.
class MainWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetSharedState();
        ResetMainWindow();
        ui::SetUi(&toolkit_);
    }
    // Runs before toolkit_ is destroyed with the fixture, so the global UI pointer is not left
    // dangling.
    void TearDown() override {
        ResetMainWindow();
        ui::SetUi(nullptr);
    }
    ScriptedToolkit toolkit_;
};

TEST_F(MainWindowTest, ControlsFollowTheTableInCreationOrder) {
    CreateFonts();
    ASSERT_TRUE(BuildMainWindow());
    auto windows = toolkit_.Windows();
    ASSERT_EQ(windows.size(), 1u);
    const auto& main = windows[0];
    EXPECT_EQ(main.handle, MainWindow);
    EXPECT_EQ(main.title, kMainWindowTitle);
    EXPECT_EQ(main.style, ui::WindowStyle::Main);

    auto controls = toolkit_.ControlsOf(MainWindow);
    // Has to stop the test on a mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(controls.size(), std::size(kMainControls));
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const auto& want = kMainControls[i];
        const auto& got = controls[i];
        SCOPED_TRACE("control " + std::to_string(want.number));
        EXPECT_EQ(got.number, want.number);
        // MainControls is indexed by control number, not by creation order: the first control
        // created is looked up at index 15.
        EXPECT_EQ(got.handle, MainControls[want.number]);
        EXPECT_EQ(KindName(got.kind), testing::KindName(want.kind));
        EXPECT_EQ(got.rect.x, want.rect.x);
        EXPECT_EQ(got.rect.y, want.rect.y);
        EXPECT_EQ(got.rect.w, want.rect.w);
        EXPECT_EQ(got.rect.h, want.rect.h);
        EXPECT_EQ(got.text, want.text);
        // Other kinds carry a filler Left in the table, so their alignment is not compared.
        if (want.kind == testing::MainKind::Label) {
            EXPECT_EQ(testing::AlignName(got.align), testing::AlignName(want.align));
        }
        const auto face = testing::FaceOf(want.font);
        const auto font = toolkit_.FontOf(got.font);
        EXPECT_EQ(font.face, face.face);
        EXPECT_EQ(font.points, face.points);
    }
}

TEST_F(MainWindowTest, WebButtonsOpenTheGuideBesideTheProgram) {
    // This test program has no installed guide above it, so the guide is looked for beside it.
    const std::string guide = "file://" +
                              std::string(ProgramFolder().generic_string()[0] == '/' ? "" : "/") +
                              ProgramFolder().generic_string() + "/README.html";
    struct Case {
        int button;
        std::string url;
    };
    // The order matters twice: the buttons are clicked in it, and the opened addresses are
    // expected in it.
    const Case cases[] = {
        {kAuthorButton, guide},
        {kLicenceButton, guide + "#licence"},
        {kTimeCodeButton, guide + "#time-code"},
    };
    ASSERT_TRUE(BuildMainWindow());
    // The steps are queued before the loop starts, with the close last so that all three clicks
    // are handled first.
    for (const auto& c : cases)
        toolkit_.Then(ScriptedToolkit::Click(c.button));
    toolkit_.Then(ScriptedToolkit::CloseCurrent());
    RunMainLoop();

    std::vector<std::string> want;
    for (const auto& c : cases)
        want.push_back(c.url);
    EXPECT_EQ(toolkit_.OpenedUrls(), want);
    EXPECT_TRUE(toolkit_.Messages().empty());

#ifndef _WIN32
    // The guide as built beside the program has the sections the buttons land on, and the
    // licence text itself.
    std::ifstream in(SURFMIX_GUIDE);
    ASSERT_TRUE(in.good()) << SURFMIX_GUIDE;
    std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The ids repeat the fragments expected above. If one were renamed, the button would still
    // open the guide but not land on its section.
    EXPECT_NE(html.find("id=\"time-code\""), std::string::npos);
    EXPECT_NE(html.find("id=\"licence\""), std::string::npos);
    EXPECT_NE(html.find("DO WHAT THE FUCK YOU WANT TO PUBLIC LICENSE"), std::string::npos);
#endif
}

// The two places the packages put the guide, and an installed program whose guide was left out
// (a system that drops /usr/share/doc).
TEST(DocumentFolderTest, BesideTheProgramOrInTheInstalledDocumentFolder) {
    namespace fs = std::filesystem;
    // The clock count in the name keeps separate runs from sharing a folder.
    const fs::path root =
        fs::temp_directory_path() /
        ("surfmix-doc-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::remove_all(root);
    // Parent folders come first because a stream does not create them. The temporary stream closes
    // at the end of its statement, so the file is complete when touch returns.
    auto touch = [](const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
    };
    touch(root / "zip" / "Surfmix-4.2.1-win64" / "README.html");
    touch(root / "zip" / "Surfmix-4.2.1-win64" / "Surfmix.exe");
    touch(root / "deb" / "usr" / "bin" / "surfmix");
    touch(root / "deb" / "usr" / "share" / "doc" / "surfmix" / "README.html");
    touch(root / "nodoc" / "usr" / "bin" / "surfmix");
    // The folder exists but is empty, which shows that the guide file itself decides: the expected
    // answer falls back to the program's folder.
    fs::create_directories(root / "nodoc" / "usr" / "share" / "doc" / "surfmix");

    struct Case {
        fs::path program_folder;
        fs::path want;
    };
    const Case cases[] = {
        {root / "zip" / "Surfmix-4.2.1-win64", root / "zip" / "Surfmix-4.2.1-win64"},
        {root / "deb" / "usr" / "bin", root / "deb" / "usr" / "share" / "doc" / "surfmix"},
        {root / "nodoc" / "usr" / "bin", root / "nodoc" / "usr" / "bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program_folder.string());
        // Normalising makes usr/bin/../share/doc/surfmix equal to usr/share/doc/surfmix. A
        // mismatch does not end the test, so the tree is still removed below.
        EXPECT_EQ(DocumentFolder(c.program_folder).lexically_normal(), c.want.lexically_normal());
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace surfmix
