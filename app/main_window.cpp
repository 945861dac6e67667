/*
 * Builds the main window from tables of control descriptions and runs the loop that serves it.
 * Handles are kept in MainControls by control number, and FixFlags holds the fixed state the
 * checkboxes mirror. Fonts must exist before the window is built, and the checkboxes must be
 * synced before the loop runs. A control event in the window turns changed checkboxes into one
 * console command, then handles the button, if it was one. Housekeeping for MIDI, the network,
 * page lines and the service manager runs on the same thread between events.
 */
#include "app/main_window.h"

#include <filesystem>

#include "app/service_notify.h"
#include "console/exchange.h"
#include "console/msc_net.h"
#include "console/page_lines.h"
#include "core/state.h"
#include "midi/device_watch.h"
#include "settings/settings.h"
#include "translate/dispatcher.h"
#include "translate/event_queue.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace surfmix {

// Zero means not created; shutdown tests this before it closes the window.
ui::Handle MainWindow = 0;
// Indexed by control number, so the checkbox of executor n + 1 sits at index n and the table
// entries follow from 15.
std::array<ui::Handle, kMainControlCount> MainControls{};
ui::Handle TitleFont = 0;
ui::Handle HeadingFont = 0;
ui::Handle LabelFont = 0;

namespace {

constexpr int kCommandTimeoutMs = 5000;

// Default leaves the control in the toolkit's own font: FontFor gives 0 and Create then skips
// SetFont.
enum class FontUse { Title, Heading, Label, Default };

// The number is both the id that events report and the index into MainControls, so it must be
// unique and below kMainControlCount.
struct ControlSpec {
    int number;
    enum Kind { Label, CentredLabel, RightLabel, Checkbox, Button, Frame } kind;
    ui::Rect rect;
    const char* text;
    FontUse font;
};

// Every control after the checkboxes, in creation order.
constexpr ControlSpec kLeadingControls[] = {
    {15, ControlSpec::CentredLabel, {29, 10, 170, 39}, "Surfmix", FontUse::Title},
    {16, ControlSpec::CentredLabel, {34, 50, 160, 20}, "Surfmix team 2026", FontUse::Heading},
};

// Created after the checkboxes, whereas the leading entries come before them. The frame, 19, spans
// x 20 to 210 and y 1 to 91, and so surrounds labels 15, 16 and 26.
constexpr ControlSpec kTrailingControls[] = {
    {17,
     ControlSpec::Label,
     {20, 100, 280, 21},
     "FIX Executors on MA2 FaderPage 1:",
     FontUse::Label},
    {18, ControlSpec::Button, {20, 144, 600, 23}, "Save", FontUse::Default},
    {19, ControlSpec::Frame, {20, 1, 190, 90}, "", FontUse::Default},
    // Ends at the WTFPL button beside it, so that the line reads on into the button.
    {20,
     ControlSpec::RightLabel,
     {221, 82, 210, 16},
     "Surfmix team, free software under the",
     FontUse::Default},
    {21,
     ControlSpec::Label,
     {220, 10, 270, 20},
     "High definition 14-bit edition!",
     FontUse::Heading},
    {22,
     ControlSpec::Label,
     {220, 32, 400, 20},
     "Minimize to the system tray, and do not close this window whilst operating...",
     FontUse::Default},
    {23,
     ControlSpec::Label,
     {221, 55, 217, 18},
     "RTFM and blog for instructions and usage.",
     FontUse::Default},
    {24, ControlSpec::Button, {440, 52, 180, 21}, "Wendo's Place", FontUse::Default},
    {25, ControlSpec::Button, {440, 79, 60, 21}, "WTFPL", FontUse::Default},
    {26, ControlSpec::Label, {60, 70, 120, 13}, "Version 3.0.0.2", FontUse::Default},
    {27, ControlSpec::Button, {510, 79, 110, 21}, "Tempora - Time Code", FontUse::Default},
};

ui::Handle FontFor(FontUse use) {
    switch (use) {
        case FontUse::Title:
            return TitleFont;
        case FontUse::Heading:
            return HeadingFont;
        case FontUse::Label:
            return LabelFont;
        case FontUse::Default:
            return 0;
    }
    return 0;
}

// CreateFonts has to run first: a font handle still at 0 silently leaves the control in the
// default font.
void Create(const ControlSpec& spec) {
    ui::Toolkit& t = ui::Ui();
    ui::Handle h = 0;
    switch (spec.kind) {
        case ControlSpec::Label:
            h = t.AddLabel(spec.number, spec.rect, spec.text, ui::LabelAlign::Left);
            break;
        case ControlSpec::CentredLabel:
            h = t.AddLabel(spec.number, spec.rect, spec.text, ui::LabelAlign::Centre);
            break;
        case ControlSpec::RightLabel:
            h = t.AddLabel(spec.number, spec.rect, spec.text, ui::LabelAlign::Right);
            break;
        case ControlSpec::Checkbox:
            h = t.AddCheckbox(spec.number, spec.rect, spec.text);
            break;
        case ControlSpec::Button:
            h = t.AddButton(spec.number, spec.rect, spec.text);
            break;
        case ControlSpec::Frame:
            h = t.AddFrame(spec.number, spec.rect, spec.text);
            break;
    }
    MainControls[spec.number] = h;
    if (ui::Handle font = FontFor(spec.font)) t.SetFont(h, font);
}

// The folder the program's file lies in.
std::filesystem::path ProgramFolder() {
#ifdef _WIN32
    char path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A return equal to the buffer size means the path was cut short, so it is treated like a
    // failure and gives an empty folder.
    if (n == 0 || n >= MAX_PATH) return {};
    return std::filesystem::path(path).parent_path();
#else
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
#endif
}

std::string FileUrl(const std::filesystem::path& file, const char* fragment) {
    std::string p = file.generic_string();
    if (!p.empty() && p[0] != '/') p = "/" + p;  // drive letters: file:///C:/...
    std::string url = "file://";
    for (unsigned char c : p) {
        if (c == ' ') {
            url += "%20";
        } else {
            url += static_cast<char>(c);
        }
    }
    return url + fragment;
}

}  // namespace

void CreateFonts() {
    ui::Toolkit& t = ui::Ui();
    TitleFont = t.MakeFont("Verdana", 24);
    HeadingFont = t.MakeFont("Verdana", 12);
    LabelFont = t.MakeFont("Verdana", 10);
}

bool BuildMainWindow() {
    ui::Toolkit& t = ui::Ui();
    MainWindow = t.OpenWindow(0, {259, 127, 638, 174}, kMainWindowTitle, ui::WindowStyle::Main);
    if (MainWindow == 0) return false;
    for (const auto& spec : kLeadingControls)
        Create(spec);
    for (int n = 0; n < kFixableExecutors; ++n) {
        std::string label = std::to_string(n + 1);
        // Boxes stand 40 apart: n = 0 starts at x 20 and n = 14 at 580, ending at 620, level with
        // the right edge of Save.
        ui::Handle h = t.AddCheckbox(n, {20 + 40 * n, 120, 40, 20}, label);
        MainControls[n] = h;
        if (LabelFont) t.SetFont(h, LabelFont);
    }
    for (const auto& spec : kTrailingControls)
        Create(spec);
    return true;
}

// Must run before the main loop: TakeCheckboxChanges would take any box still differing from its
// flag for an operator's change, overwrite the loaded setting and send a command.
void SyncCheckboxes() {
    ui::Toolkit& t = ui::Ui();
    for (int n = 0; n < kFixableExecutors; ++n) {
        int wanted = Load(FixFlags[n]) != 0 ? 1 : 0;
        if (t.GetState(MainControls[n]) != wanted) t.SetState(MainControls[n], wanted);
    }
}

std::string FixPiece(bool on, int executor) {
    return std::string(on ? "Fix On Executor 1.1." : "Fix Off Executor 1.1.") +
           std::to_string(executor) + " ; ";
}

// Compares states instead of trusting the event, so several changes go out as one line and a box
// switched there and back yields nothing. Ticking box 3 with its flag at 0 gives "Fix On Executor
// 1.1.4 ; ".
std::string TakeCheckboxChanges() {
    ui::Toolkit& t = ui::Ui();
    std::string line;
    for (int n = 0; n < kFixableExecutors; ++n) {
        int state = t.GetState(MainControls[n]) != 0 ? 1 : 0;
        if (state != Load(FixFlags[n])) {
            Store(FixFlags[n], state);
            line += FixPiece(state != 0, n + 1);
        }
    }
    return line;
}

std::filesystem::path DocumentFolder(const std::filesystem::path& program_folder) {
    // The ".." is resolved on the text alone: /usr/bin gives /usr/share/doc/surfmix.
    auto installed = (program_folder / ".." / "share" / "doc" / "surfmix").lexically_normal();
    std::error_code ec;
    // With the error code passed, a missing or unreadable folder counts as no guide and throws
    // nothing.
    if (std::filesystem::is_regular_file(installed / kGuideFile, ec)) return installed;
    return program_folder;
}

std::string WebAddressFor(int control) {
    std::filesystem::path guide = DocumentFolder(ProgramFolder()) / kGuideFile;
    switch (control) {
        case kAuthorButton:
            return FileUrl(guide, "");
        case kLicenceButton:
            return FileUrl(guide, "#licence");
        case kTimeCodeButton:
            return FileUrl(guide, "#time-code");
        default:
            return "";
    }
}

void MainLoopPass() {
    // MIDI devices gone or back; a returned surface gets its motor faders where the show is.
    midi::WatchMidiDevices(SendLock, [] { PostEvent([](ControlEvent& r) { r.SurfaceBack = 1; }); });
    // A socket of MSC over Ethernet that failed is opened again at the same pace.
    MscOverEthernetPass();
    // False because this thread must not wait for QueueLock; lines that cannot be posted now stay
    // for a later pass.
    PostJudgedPages(false);
    ServiceNotifyPass();
}

void RunMainLoop() {
    ui::Toolkit& t = ui::Ui();
    for (;;) {
        // The time-out keeps the passes coming when no window event arrives.
        ui::Event e = t.WaitEvent(kMainLoopWaitMs);
        // Only closing the main window ends the loop; a close event from another window still gets
        // its pass.
        if (e.kind == ui::EventKind::Close && e.window == MainWindow) return;
        MainLoopPass();
        if (e.kind != ui::EventKind::Control || e.window != MainWindow) continue;

        // Done before the button is handled, so that Save writes the flags as the boxes now show
        // them.
        std::string line = TakeCheckboxChanges();
        // The answer changes nothing: the new states stay in FixFlags for Save.
        if (!line.empty()) SendConsoleCommand(line, nullptr, kCommandTimeoutMs);
        // Page lines the command read; while QueueLock is busy, a later pass posts them.
        PostJudgedPages(false);

        switch (e.number) {
            case kAuthorButton:
            case kLicenceButton:
            case kTimeCodeButton:
                t.OpenUrl(WebAddressFor(e.number));
                break;
            case kSaveButton:
                SaveSettings();
                break;
            default:
                break;
        }
    }
}

// Only forgets the handles; closing the window and tearing down the toolkit belong to shutdown.
void ResetMainWindow() {
    MainWindow = 0;
    MainControls.fill(0);
    TitleFont = HeadingFont = LabelFont = 0;
}

}  // namespace surfmix
