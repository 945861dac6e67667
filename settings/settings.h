// The settings file "Surfmix.ini" in the current directory: console address and login, the
// console MIDI device names and the fixed-executor flags FIX_0..FIX_29.
#pragma once

#include <string>
#include <string_view>

#include "settings/ini.h"

namespace surfmix {

inline constexpr char kSettingsFile[] = "Surfmix.ini";

// The values a settings file's bytes give: a leading UTF-8 byte-order mark makes the text UTF-8,
// converted to the program's code page; defaults for whatever the text lacks.
SettingsValues SettingsFromFileText(std::string_view bytes);

// Fills ConsoleAddress, ConsoleUser, ConsolePassword, ConsoleInName, ConsoleOutName and
// FixFlags[0..29] from the file, with defaults for whatever it lacks. When there is no file it
// writes one with the defaults and tells the operator so. When the file is there but cannot be
// read it tells the operator, takes the defaults and makes every later save of this run refuse,
// so the unread file is never written over. Always returns.
void LoadSettings();

// Rewrites the whole file from those values in the fixed layout, through a symbolic link to its
// target. A new file is private to its owner on Linux; an existing one keeps its access rights.
// True when the file was written; on failure the previous file is left exactly as it was.
bool SaveSettings();

// The operator's messages that say where the settings file is and how to change it. Windows keeps
// the program's own words: the file lies beside Surfmix.exe. On Linux the menu starts the program
// in a hidden folder, so they give the file's full path and how to edit it.
std::string NewSettingsFileText();         // a first start has written the file
std::string UnreadableSettingsFileText();  // the file is there but cannot be read
std::string SettingsFileUpdateText();      // the login box's line on where to fix the login

// Test seam: the number of bytes a save may write before the disk counts as full; -1 = no limit.
void SetSaveCapacityForTest(long bytes);

}  // namespace surfmix
