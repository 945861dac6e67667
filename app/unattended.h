// Running where no display can be opened (a box without a screen, a system service): no window
// and nobody to answer a question. Each question gets the answer unattended use needs (the text
// goes to standard error for the journal, the answer is OK or No: a console that cannot be
// reached is retried in the background, a refused login slowly), MIDI devices that are not there
// yet are waited for instead of chosen in a dialog, and SIGTERM or SIGINT ends the main loop.
#pragma once

#include <string>

#include "ui/ui.h"

namespace surfmix {

// How often a refused login is tried again when nobody can mend the settings.
inline constexpr int kUnattendedRefusedRetryMs = 60000;

// Installs the toolkit without windows in place of the one that found no display, says once on
// standard error that the bridge runs without a window, and routes SIGTERM and SIGINT to
// RunUnattendedLoop. Call on the main thread after the toolkit's Init failed for lack of a
// display.
void StartUnattended();
// Restores the stop signals' previous handlers (shutdown).
void EndUnattended();
bool RunsUnattended();

// The main loop without a window: the same pass as the window's loop on the same beat, until
// SIGTERM or SIGINT.
void RunUnattendedLoop();

// One line for the journal: "Surfmix: " and the text.
void SayToJournal(const std::string& text);

// The toolkit of a run without a display: no window but the link's progress window, which
// nobody sees (so the link is made as at any start); message boxes written to standard error and
// answered OK or No at once. Exposed for tests.
class UnattendedToolkit final : public ui::Toolkit {
  public:
    bool Init() override { return true; }
    void Teardown() override {}
    bool StopAsked() override;
    ui::Answer ShowMessage(const std::string& title, const std::string& text,
                           ui::Buttons buttons) override;
    ui::Handle MakeFont(const std::string&, int) override { return 0; }
    ui::Handle OpenWindow(int number, ui::Rect client, const std::string& title,
                          ui::WindowStyle style) override;
    bool IsWindow(ui::Handle window) override;
    void CloseWindow(ui::Handle window) override;
    void UseWindow(ui::Handle) override {}
    ui::Handle AddLabel(int number, ui::Rect r, const std::string& text,
                        ui::LabelAlign align) override;
    ui::Handle AddCheckbox(int, ui::Rect, const std::string&) override { return 0; }
    ui::Handle AddButton(int, ui::Rect, const std::string&) override { return 0; }
    ui::Handle AddFrame(int, ui::Rect, const std::string&) override { return 0; }
    ui::Handle AddList(int, ui::Rect) override { return 0; }
    void SetFont(ui::Handle, ui::Handle) override {}
    int GetState(ui::Handle) override { return -1; }
    void SetState(ui::Handle, int) override {}
    void SetText(ui::Handle, const std::string&) override {}
    void AppendItem(ui::Handle, const std::string&) override {}
    void ClearItems(ui::Handle) override {}
    void SetEnabled(ui::Handle, bool) override {}
    bool IsControl(ui::Handle control) override;
    ui::Event WaitEvent(int timeout_ms) override;
    void PumpEvents() override {}
    void OpenUrl(const std::string&) override {}

  private:
    // The one window it keeps: the progress window while the link is made.
    ui::Handle progress_ = 0;
    ui::Handle next_ = 1;
};

}  // namespace surfmix
