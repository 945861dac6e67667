// The program's main window built on the real toolkit: what the backend made of each control,
// and that resizing the window moves none of them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/main_window.h"
#include "core/state.h"
#include "tests/app/main_window_table.h"
#include "tests/ui/ui_backend_harness.h"

namespace surfmix::ui {
namespace {

using surfmix::testing::kMainControls;

// Builds the program's main window on the real backend and compares the controls the platform
// reports with the table kMainControls. SetUp resets the program's state before handing it the
// toolkit through SetUi; the test then makes the fonts, builds the window and repeats one
// comparison as built, enlarged and shrunk. The program only borrows the toolkit, which the
// fixture owns, so TearDown takes it back before shutting it down.
class MainWindowOnBackend : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = testing::BackendUnavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        ui_ = testing::MakeBackend();
        ASSERT_TRUE(ui_->Init());
        ResetSharedState();
        ResetMainWindow();
        SetUi(ui_.get());
    }
    void TearDown() override {
        // TearDown runs even after SetUp has skipped, and then there is no toolkit.
        if (!ui_) return;
        ResetMainWindow();
        SetUi(nullptr);
        ui_->Teardown();
    }

    // Every control against the table, in creation order; `when` names the moment.
    void ExpectTheTable(const std::string& when) {
        SCOPED_TRACE(when);
        auto views = testing::ReadControls(*ui_, MainWindow);
        // Stops here on a different count, since the loop uses one index for both lists. Only this
        // helper returns; the calling test goes on.
        ASSERT_EQ(views.size(), std::size(kMainControls));
        for (std::size_t i = 0; i < views.size(); ++i) {
            const auto& want = kMainControls[i];
            const auto& got = views[i];
            SCOPED_TRACE("control " + std::to_string(want.number));
            EXPECT_EQ(got.number, want.number);
            EXPECT_EQ(got.kind, surfmix::testing::KindName(want.kind));
            EXPECT_EQ(got.rect.x, want.rect.x);
            EXPECT_EQ(got.rect.y, want.rect.y);
            EXPECT_EQ(got.rect.w, want.rect.w);
            EXPECT_EQ(got.rect.h, want.rect.h);
            EXPECT_EQ(got.text, want.text);
            if (want.kind == surfmix::testing::MainKind::Label) {
                EXPECT_EQ(got.align, surfmix::testing::AlignName(want.align));
            }
            const auto face = surfmix::testing::FaceOf(want.font);
            EXPECT_EQ(got.font, face.face);
            // A face of 0 points stands for the default font, for which ReadControls leaves the
            // height at 0.
            EXPECT_EQ(got.font_pixels,
                      face.points != 0 ? testing::FontPixels(*ui_, face.points) : 0);
        }
    }

    std::unique_ptr<Toolkit> ui_;
};

TEST_F(MainWindowOnBackend, ControlsAreMadeAsTheTableSaysAndStayWhenResized) {
    CreateFonts();
    ASSERT_TRUE(BuildMainWindow());
    ExpectTheTable("as built");

    // Label 20's text ends just before the WTFPL button, so that it reads on into it.
    const auto& label = kMainControls[20];
    // The label is picked by its place in the table; this catches a table whose order has changed.
    ASSERT_EQ(label.number, 20);
    // Ends at the button's left edge, so that the button's own pixels are not taken for text.
    const Rect band{label.rect.x, label.rect.y, surfmix::testing::kWtfplLeft - label.rect.x,
                    label.rect.h};
    int right = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The text may not be painted yet, so -1 means look again. If it is still -1 after five
    // seconds, the check below fails.
    while ((right = testing::RightmostInk(*ui_, MainWindow, band)) < 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(right, surfmix::testing::kWtfplLeft - 20);
    EXPECT_LT(right, surfmix::testing::kWtfplLeft);

    // Asserted because the comparison would prove nothing at the old size.
    ASSERT_TRUE(testing::ResizeWindow(*ui_, MainWindow, 900, 320));
    ExpectTheTable("larger");
    ASSERT_TRUE(testing::ResizeWindow(*ui_, MainWindow, 300, 100));
    ExpectTheTable("smaller");
}

}  // namespace
}  // namespace surfmix::ui
