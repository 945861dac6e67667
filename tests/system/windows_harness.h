// What the Windows system tests and the Windows latency benchmark need around the shipped
// Surfmix.exe under Wine: a fresh folder holding the program, the test MIDI driver and a
// settings file; the program started there against the simulator's MIDI link; and the program's
// windows found, clicked, read and photographed as an operator would see them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace surfmix::wintest {

// A Unix path (as CMake gives it) as Wine's Z: path; a Windows path stays as it is.
std::string WindowsPath(const std::string& path);

class Program {
  public:
    Program() = default;
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Makes a fresh folder with the program, the test driver beside it (its only place) and,
    // when settings is not empty, a Surfmix.ini of that text; starts the program there, its
    // driver pointed at the simulator's link on link_port.
    bool Start(const std::string& exe, const std::string& driver, const std::string& settings,
               std::uint16_t link_port, std::string* error);
    const std::string& Folder() const { return folder_; }
    std::string ReadFile(const std::string& name) const;
    // What the program has written to the debug output (its diagnostic trace) so far.
    std::string DebugText() const;
    DWORD Pid() const { return pid_; }
    bool Running() const;
    // Waits for the end; true with the exit code when it ended in time.
    bool WaitExit(int ms, DWORD* code);
    void Kill();

  private:
    std::string folder_;
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
};

// The visible top-level window of that process with exactly that title, waiting at most ms.
HWND FindWindowOf(DWORD pid, const std::string& title, int ms);
// Ends a message box of that process with its OK button, once it shows (at most ms).
bool AnswerOk(DWORD pid, const std::string& title, int ms);
// A real left click (the system's mouse input) at client coordinates of a window.
void ClickClient(HWND window, int x, int y);
// The child windows of a class ("ListBox", "Button"), in the order the window holds them.
std::vector<HWND> Children(HWND parent, const std::string& window_class);
std::string Text(HWND window);
std::vector<std::string> ListRows(HWND list);
// Clicks a list's row; true when the list then shows it selected.
bool ClickListRow(HWND list, int row);
// Saves what the screen shows of the window as a 24-bit BMP.
bool SaveScreenshot(HWND window, const std::string& path);

}  // namespace surfmix::wintest
