// The main window on the scripted toolkit: every control as the table has it, and what each web
// button opens.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
#endif
}

class MainWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetSharedState();
        ResetMainWindow();
        ui::SetUi(&toolkit_);
    }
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
    ASSERT_EQ(controls.size(), std::size(kMainControls));
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const auto& want = kMainControls[i];
        const auto& got = controls[i];
        SCOPED_TRACE("control " + std::to_string(want.number));
        EXPECT_EQ(got.number, want.number);
        EXPECT_EQ(got.handle, MainControls[want.number]);
        EXPECT_EQ(KindName(got.kind), testing::KindName(want.kind));
        EXPECT_EQ(got.rect.x, want.rect.x);
        EXPECT_EQ(got.rect.y, want.rect.y);
        EXPECT_EQ(got.rect.w, want.rect.w);
        EXPECT_EQ(got.rect.h, want.rect.h);
        EXPECT_EQ(got.text, want.text);
        if (want.kind == testing::MainKind::Label) {
            EXPECT_EQ(testing::AlignName(got.align), testing::AlignName(want.align));
        }
        const auto face = testing::FaceOf(want.font);
        const auto font = toolkit_.FontOf(got.font);
        EXPECT_EQ(font.face, face.face);
        EXPECT_EQ(font.points, face.points);
    }
}

TEST_F(MainWindowTest, WebButtonsOpenTheirDocumentsBesideTheProgram) {
    const std::string folder = "file://" +
                               std::string(ProgramFolder().generic_string()[0] == '/' ? "" : "/") +
                               ProgramFolder().generic_string();
    struct Case {
        int button;
        std::string url;
    };
    const Case cases[] = {
        {kAuthorButton, folder + "/README.md"},
        {kLicenceButton, folder + "/LICENSE"},
        {kTimeCodeButton, folder + "/README.md#time-code"},
    };
    ASSERT_TRUE(BuildMainWindow());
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
    // The time-code button lands on the README's section of that name.
    std::ifstream readme(SURFMIX_README);
    ASSERT_TRUE(readme.good()) << SURFMIX_README;
    bool found = false;
    for (std::string line; std::getline(readme, line);)
        found = found || line == "## Time code";
    EXPECT_TRUE(found) << "no \"## Time code\" heading for #time-code";
#endif
}

}  // namespace
}  // namespace surfmix
