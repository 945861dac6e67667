// The main window: fifteen fixed-executor checkboxes, Save, three web buttons, and its loop.
#pragma once

#include <array>
#include <filesystem>
#include <string>

#include "ui/ui.h"

namespace surfmix {

inline constexpr int kMainControlCount = 28;  // controls 0..27
inline constexpr int kSaveButton = 18;
inline constexpr int kAuthorButton = 24;
inline constexpr int kLicenceButton = 25;
inline constexpr int kTimeCodeButton = 27;
inline constexpr const char* kMainWindowTitle = "911 = Doveze Vuz";

extern ui::Handle MainWindow;
extern std::array<ui::Handle, kMainControlCount> MainControls;  // by control number
extern ui::Handle TitleFont;
extern ui::Handle HeadingFont;
extern ui::Handle LabelFont;

// Creates the three fonts of the main window (start-up step 3).
void CreateFonts();

// Opens MainWindow and creates its controls in order; false (and no control) when the window
// cannot be opened.
bool BuildMainWindow();

// Ticks each checkbox whose state differs from its fixed flag (start-up step 20).
void SyncCheckboxes();

// The fixed-executor command line for the checkboxes whose state differs from FixFlags, storing
// each new state in FixFlags first; empty when nothing changed.
std::string TakeCheckboxChanges();

// One piece of a fixed-executor command line: "Fix On Executor 1.1.4 ; " and the like.
std::string FixPiece(bool on, int executor);

// How long the main loop waits for a window event before its pass.
inline constexpr int kMainLoopWaitMs = 50;
// What every pass of the main loop does, with a window or without: MIDI devices gone or back,
// page lines a command read, the service manager's status and watchdog.
void MainLoopPass();
// Runs until MainWindow is closed.
void RunMainLoop();

// The operator's guide, an HTML rendering of the README that holds the licence text too. The web
// buttons open it, at its start, its licence and its time-code section.
inline constexpr const char* kGuideFile = "README.html";

// Where the guide lies: beside the program (the Windows package, a build tree), or in
// <prefix>/share/doc/surfmix for a program installed as <prefix>/bin/surfmix.
std::filesystem::path DocumentFolder(const std::filesystem::path& program_folder);

// Addresses the web buttons open.
std::string WebAddressFor(int control);

void ResetMainWindow();

}  // namespace surfmix
