// The real windowing backend, through the toolkit interface only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tests/ui/ui_backend_harness.h"

namespace surfmix::ui {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class UiBackend : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = testing::BackendUnavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        ui_ = testing::MakeBackend();
        ASSERT_TRUE(ui_->Init());
    }
    void TearDown() override {
        if (ui_) ui_->Teardown();
    }
    std::unique_ptr<Toolkit> ui_;
};

TEST_F(UiBackend, ControlsKeepTheirStateUntilTheirWindowCloses) {
    Handle title_font = ui_->MakeFont("Verdana", 24);
    EXPECT_NE(title_font, 0u);
    Handle main = ui_->OpenWindow(0, {60, 40, 638, 174}, "Surfmix backend", WindowStyle::Main);
    ASSERT_NE(main, 0u);
    Handle title = ui_->AddLabel(15, {29, 10, 170, 39}, "Surfmix", LabelAlign::Centre);
    Handle status = ui_->AddLabel(16, {10, 60, 180, 45}, "Connecting...\n(Be Patient)",
                                  LabelAlign::CentreSunken);
    Handle box = ui_->AddCheckbox(3, {140, 120, 40, 20}, "4");
    Handle save = ui_->AddButton(18, {20, 144, 600, 23}, "Save");
    Handle frame = ui_->AddFrame(19, {20, 1, 190, 90}, "");
    Handle list = ui_->AddList(kAutoNumber, {300, 10, 190, 100});
    for (Handle h : {title, status, box, save, frame, list}) {
        EXPECT_NE(h, 0u);
        EXPECT_TRUE(ui_->IsControl(h));
    }
    ui_->SetFont(title, title_font);

    EXPECT_EQ(ui_->GetState(box), 0);
    ui_->SetState(box, 1);
    EXPECT_EQ(ui_->GetState(box), 1);
    ui_->SetState(box, 0);
    EXPECT_EQ(ui_->GetState(box), 0);

    EXPECT_EQ(ui_->GetState(list), -1);
    for (const char* row : {"(-1) Mapper", "(0) @b odd & name", "(1) BCF2000"}) {
        ui_->AppendItem(list, row);
    }
    struct Case {
        int set, expect;
    };
    for (Case c : {Case{2, 2}, Case{0, 0}, Case{3, -1}, Case{1, 1}, Case{-1, -1}}) {
        ui_->SetState(list, c.set);
        EXPECT_EQ(ui_->GetState(list), c.expect) << "set " << c.set;
    }
    ui_->SetState(list, 2);
    ui_->ClearItems(list);
    EXPECT_EQ(ui_->GetState(list), -1);

    ui_->SetText(status, "Handshaking...");
    ui_->SetEnabled(save, false);
    ui_->SetEnabled(save, true);
    ui_->PumpEvents();

    // Nothing happens on screen, so the wait runs out.
    auto start = steady_clock::now();
    Event e = ui_->WaitEvent(150);
    EXPECT_EQ(e.kind, EventKind::None);
    EXPECT_GE(steady_clock::now() - start, milliseconds(140));

    // A second window takes the new controls until the first is chosen again.
    Handle dialog = ui_->OpenWindow(kAutoNumber, {0, 0, 400, 270}, "Select", WindowStyle::Dialog);
    ASSERT_NE(dialog, 0u);
    Handle ok = ui_->AddButton(kAutoNumber, {5, 240, 190, 24}, "&OK");
    ui_->UseWindow(main);
    Handle late = ui_->AddLabel(23, {221, 55, 217, 18}, "late", LabelAlign::Left);
    ui_->CloseWindow(dialog);
    EXPECT_FALSE(ui_->IsWindow(dialog));
    EXPECT_FALSE(ui_->IsControl(ok));
    EXPECT_TRUE(ui_->IsControl(late));

    ui_->CloseWindow(main);
    EXPECT_FALSE(ui_->IsWindow(main));
    EXPECT_FALSE(ui_->IsControl(box));
    // Controls of a closed window, and no current window, are handled without harm.
    ui_->SetState(box, 1);
    EXPECT_EQ(ui_->GetState(box), 0);
    ui_->SetText(status, "gone");
    EXPECT_EQ(ui_->AddLabel(1, {0, 0, 10, 10}, "x", LabelAlign::Left), 0u);
    EXPECT_FALSE(ui_->IsWindow(0));
    EXPECT_FALSE(ui_->IsControl(0));
}

// Presses the button of the box titled `title` as soon as it shows, from a thread of its own.
std::thread Presser(Toolkit& ui, std::string title, Answer answer, std::atomic<bool>* pressed) {
    return std::thread([&ui, title, answer, pressed] {
        auto deadline = steady_clock::now() + std::chrono::seconds(20);
        while (steady_clock::now() < deadline) {
            if (testing::PressMessageButton(ui, title, answer)) {
                pressed->store(true);
                return;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
}

// A worker shows a box while holding a lock that the main thread is blocked on: the box must
// not need the main thread. The main thread's own boxes work as well.
TEST_F(UiBackend, MessageBoxesFromAnyThread) {
    Handle main = ui_->OpenWindow(0, {60, 40, 300, 100}, "Surfmix main", WindowStyle::Main);
    ASSERT_NE(main, 0u);
    ui_->PumpEvents();

    std::mutex held;
    std::atomic<bool> worker_holds{false};
    Answer worker_answer = Answer::Ok;
    std::thread worker([&] {
        std::lock_guard<std::mutex> hold(held);
        worker_holds.store(true);
        worker_answer =
            ui_->ShowMessage("I Ain't Avin It!", "try again?\r\n\r\n* yes", Buttons::YesNo);
    });
    while (!worker_holds.load())
        std::this_thread::sleep_for(milliseconds(1));
    std::atomic<bool> pressed{false};
    std::thread presser = Presser(*ui_, "I Ain't Avin It!", Answer::Yes, &pressed);
    {
        std::lock_guard<std::mutex> blocked(held);  // the main thread waits on the worker's lock
    }
    worker.join();
    presser.join();
    EXPECT_TRUE(pressed.load());
    EXPECT_EQ(worker_answer, Answer::Yes);

    struct Case {
        Buttons buttons;
        Answer press, expect;
    };
    for (Case c : {Case{Buttons::YesNo, Answer::No, Answer::No},
                   Case{Buttons::Ok, Answer::Ok, Answer::Ok}}) {
        std::atomic<bool> done{false};
        std::thread p = Presser(*ui_, "Duh - Error!", c.press, &done);
        EXPECT_EQ(ui_->ShowMessage("Duh - Error!", "You must select.", c.buttons), c.expect);
        p.join();
        EXPECT_TRUE(done.load());
    }
    // Answering a box sends no event to the windows.
    EXPECT_EQ(ui_->WaitEvent(0).kind, EventKind::None);
}

}  // namespace
}  // namespace surfmix::ui
