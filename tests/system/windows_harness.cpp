/*
 * Runs a Windows program out of a scratch folder and drives its windows from another process, as a
 * user at the screen would. Program::Start fills the folder, sets the environment the child
 * inherits and launches it; the process handle is then held until WaitExit sees the end or Kill
 * forces it, and the destructor clears the folder away. The free functions work on window handles
 * alone, polling with deadlines or retries because the other process reacts in its own time. One
 * DebugOutput, shared by the whole test process, gathers debug text by process id on a background
 * thread guarded by a mutex.
 */
#include "tests/system/windows_harness.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

namespace surfmix::wintest {
namespace {

using Clock = std::chrono::steady_clock;

std::string Join(const std::string& folder, const std::string& name) {
    return folder + "\\" + name;
}

// Deletes the files directly inside and then the folder itself; a subfolder would make the last
// step fail, leaving the folder in place without a report. A folder that does not exist is no
// error, which Start relies on.
void RemoveFolder(const std::string& folder) {
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA(Join(folder, "*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::string name = found.cFileName;
            if (name != "." && name != "..") DeleteFileA(Join(folder, name).c_str());
        } while (FindNextFileA(h, &found));
        // The open search holds the folder, so it has to end before RemoveDirectoryA.
        FindClose(h);
    }
    RemoveDirectoryA(folder.c_str());
}

struct Search {
    DWORD pid;
    const std::string* title;
    HWND found;
};

BOOL CALLBACK MatchTop(HWND w, LPARAM arg) {
    auto* s = reinterpret_cast<Search*>(arg);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    // Returning TRUE carries the enumeration on, FALSE ends it at the first match. The process id
    // is compared first so that Text, which may wait up to two seconds for an answer, goes only to
    // the program's own visible windows.
    if (pid != s->pid || !IsWindowVisible(w) || Text(w) != *s->title) return TRUE;
    s->found = w;
    return FALSE;
}

struct ChildSearch {
    HWND parent;
    const std::string* window_class;
    std::vector<HWND>* out;
};

BOOL CALLBACK MatchChild(HWND w, LPARAM arg) {
    auto* s = reinterpret_cast<ChildSearch*>(arg);
    char name[64] = {};
    GetClassNameA(w, name, sizeof name);
    // EnumChildWindows descends into grandchildren as well; the parent check keeps direct children
    // only. Class names compare without regard to case.
    if (GetParent(w) == s->parent && lstrcmpiA(name, s->window_class->c_str()) == 0) {
        s->out->push_back(w);
    }
    return TRUE;
}

// The system's debug output, as a debug monitor receives it: each OutputDebugString of any
// process in the session lands in a shared buffer once the monitor says it is free. The
// program's diagnostic trace goes there on Windows. Kept for the test process's whole life.
class DebugOutput {
  public:
    static DebugOutput& Instance() {
        static DebugOutput* output = new DebugOutput;  // its thread runs to the process's end
        return *output;
    }
    std::string Of(DWORD pid) {
        // Returns a copy made under the lock, as the thread may be appending meanwhile. A process
        // that has said nothing yields an empty string.
        std::lock_guard<std::mutex> hold(mutex_);
        return text_[pid];
    }

  private:
    static constexpr DWORD kBufferSize = 4096;  // the process id, then the text

    DebugOutput() {
        // Senders wait on the buffer mutex (theirs) and for the buffer to be free (ours).
        CreateMutexA(nullptr, FALSE, "DBWinMutex");
        // Both events reset themselves: each signal releases one waiter, so one sender fills the
        // buffer per round.
        free_ = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_BUFFER_READY");
        written_ = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY");
        HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            kBufferSize, "DBWIN_BUFFER");
        // Without the shared objects no thread starts, and Of returns empty text for every
        // process.
        if (free_ == nullptr || written_ == nullptr || mapping == nullptr) return;
        view_ = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
        if (view_ == nullptr) return;
        std::thread([this] { Run(); }).detach();
    }

    void Run() {
        for (;;) {
            // The buffer is offered again only after the previous text has been copied out below;
            // signalling sooner would let the next sender overwrite it.
            SetEvent(free_);
            if (WaitForSingleObject(written_, INFINITE) != WAIT_OBJECT_0) return;
            DWORD pid = 0;
            std::memcpy(&pid, view_, sizeof pid);
            const char* text = view_ + sizeof pid;
            // The length is capped at 4096 - 4 = 4092 bytes, so text without a terminator is not
            // read past the buffer.
            std::string line(text, strnlen(text, kBufferSize - sizeof pid));
            std::lock_guard<std::mutex> hold(mutex_);
            text_[pid] += line;
        }
    }

    HANDLE free_ = nullptr;
    HANDLE written_ = nullptr;
    const char* view_ = nullptr;
    std::mutex mutex_;
    std::map<DWORD, std::string> text_;
};

// Carries no coordinates: the button acts wherever the cursor is, so the caller places it first.
void MouseButton(DWORD flags) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flags;
    SendInput(1, &in, sizeof in);
}

}  // namespace

// "/tmp/a.png" becomes "Z:\tmp\a.png", Z: being Wine's usual drive for the Unix root. Paths not
// starting with a slash come back unchanged.
std::string WindowsPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return path;
    std::string out = "Z:" + path;
    for (char& c : out) {
        if (c == '/') c = '\\';
    }
    return out;
}

Program::~Program() {
    // The process must be gone first: Windows does not delete the executable of a running program.
    Kill();
    if (!folder_.empty()) RemoveFolder(folder_);
}

bool Program::Start(const std::string& exe, const std::string& driver, const std::string& settings,
                    std::uint16_t link_port, std::string* error) {
    char temp[MAX_PATH] = {};
    GetTempPathA(sizeof temp, temp);
    // Process id plus counter gives each start its own folder, so several Programs in one test
    // process do not collide.
    static int runs = 0;
    folder_ = std::string(temp) + "surfmix-system-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(++runs);
    // Clears what an earlier process with the same id may have left, which would make
    // CreateDirectoryA fail.
    RemoveFolder(folder_);
    if (!CreateDirectoryA(folder_.c_str(), nullptr)) {
        *error = "cannot make " + folder_;
        return false;
    }
    const std::string program = Join(folder_, "Surfmix.exe");
    if (!CopyFileA(WindowsPath(exe).c_str(), program.c_str(), FALSE) ||
        !CopyFileA(WindowsPath(driver).c_str(), Join(folder_, "winmm.dll").c_str(), FALSE)) {
        *error = "cannot copy the program and the test driver into " + folder_;
        return false;
    }
    if (!settings.empty()) {
        std::ofstream ini(Join(folder_, "Surfmix.ini"), std::ios::binary);
        ini << settings;
    }
    // The child inherits these: Wine loads winmm.dll from the program's folder (native first),
    // and the driver finds the simulator.
    SetEnvironmentVariableA("WINEDLLOVERRIDES", "winmm=n,b;mscoree,mshtml=");
    SetEnvironmentVariableA("SURFMIX_SIM_MIDI_PORT", std::to_string(link_port).c_str());
    DebugOutput::Instance();  // listening before the program can say anything
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Quoted so that a temp path with spaces stays one argument.
    std::string command = "\"" + program + "\"";
    if (!CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder_.c_str(), &si, &pi)) {
        *error = "cannot start " + program + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    return true;
}

std::string Program::DebugText() const {
    return DebugOutput::Instance().Of(pid_);
}

std::string Program::ReadFile(const std::string& name) const {
    std::ifstream in(Join(folder_, name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Program::Running() const {
    // A wait of zero milliseconds only polls; a timeout means the process has not ended.
    return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

// Succeeds once per process: the handle is closed then, and later calls return false. On false,
// code is left untouched. pid_ is kept, so DebugText still works after the exit.
bool Program::WaitExit(int ms, DWORD* code) {
    if (process_ == nullptr) return false;
    if (WaitForSingleObject(process_, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return false;
    GetExitCodeProcess(process_, code);
    CloseHandle(process_);
    process_ = nullptr;
    return true;
}

void Program::Kill() {
    if (process_ == nullptr) return;
    TerminateProcess(process_, 99);
    // TerminateProcess returns before the process is gone; the wait lets its files be released
    // before the folder is removed.
    WaitForSingleObject(process_, 5000);
    CloseHandle(process_);
    process_ = nullptr;
}

HWND FindWindowOf(DWORD pid, const std::string& title, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        Search s{pid, &title, nullptr};
        EnumWindows(&MatchTop, reinterpret_cast<LPARAM>(&s));
        // The deadline is checked after a search, so even ms = 0 looks once. Returns null when
        // time runs out.
        if (s.found != nullptr || Clock::now() > end) return s.found;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool AnswerOk(DWORD pid, const std::string& title, int ms) {
    HWND box = FindWindowOf(pid, title, ms);
    if (box == nullptr) return false;
    // Asks again every 100 ms, up to about 5 s, until the box is gone, since it may not act on the
    // first message. Posting keeps a busy box from blocking the test.
    for (int attempt = 0; attempt < 50 && IsWindow(box); ++attempt) {
        PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return !IsWindow(box);
}

void ClickClient(HWND window, int x, int y) {
    POINT p{x, y};
    ClientToScreen(window, &p);
    SetCursorPos(p.x, p.y);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    MouseButton(MOUSEEVENTF_LEFTDOWN);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    MouseButton(MOUSEEVENTF_LEFTUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::vector<HWND> Children(HWND parent, const std::string& window_class) {
    std::vector<HWND> out;
    ChildSearch s{parent, &window_class, &out};
    EnumChildWindows(parent, &MatchChild, reinterpret_cast<LPARAM>(&s));
    return out;
}

// Holds at most 255 characters; a window that does not answer gives an empty string.
std::string Text(HWND window) {
    char text[256] = {};
    // Through the message, which another process's window answers too.
    SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                        SMTO_ABORTIFHUNG, 2000, nullptr);
    return text;
}

std::vector<std::string> ListRows(HWND list) {
    // Asked in UTF-16: Wine hands the rows of another process's list box over whole that way.
    std::vector<std::string> rows;
    LRESULT n = SendMessageW(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
        wchar_t wide[256] = {};
        LRESULT len = SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0);
        // LB_GETTEXT takes no buffer size, so rows that would not fit with their terminator are
        // skipped. Positions in the result can then differ from the list's.
        if (len < 0 || len >= 256) continue;
        SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(wide));
        char text[512] = {};
        WideCharToMultiByte(CP_ACP, 0, wide, -1, text, sizeof text, nullptr, nullptr);
        rows.emplace_back(text);
    }
    return rows;
}

bool ClickListRow(HWND list, int row) {
    int height = static_cast<int>(SendMessageA(list, LB_GETITEMHEIGHT, 0, 0));
    int top = static_cast<int>(SendMessageA(list, LB_GETTOPINDEX, 0, 0));
    if (height <= 0 || row < top) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Aims at the middle of the row, counted from the first one shown: row 5 with top 2 and
        // height 16 gives 3 * 16 + 8 = 56.
        ClickClient(list, 20, (row - top) * height + height / 2);
        if (SendMessageA(list, LB_GETCURSEL, 0, 0) == row) return true;
    }
    return false;
}

bool SaveScreenshot(HWND window, const std::string& path) {
    RECT r;
    if (!GetWindowRect(window, &r)) return false;
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return false;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = SelectObject(memory, bitmap);
    // Copies from the screen, so anything covering the window is in the picture too.
    BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    // GetDIBits requires that the bitmap not be selected into a device context.
    SelectObject(memory, old);
    BITMAPINFOHEADER info{};
    info.biSize = sizeof info;
    info.biWidth = w;
    info.biHeight = h;  // bottom-up, as the file keeps it
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    // Bitmap rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes
    // 16.
    const int stride = (w * 3 + 3) & ~3;
    std::vector<char> pixels(static_cast<std::size_t>(stride) * h);
    int lines = GetDIBits(memory, bitmap, 0, static_cast<UINT>(h), pixels.data(),
                          reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    if (lines != h) return false;
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;  // "BM"
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
    std::ofstream out(WindowsPath(path), std::ios::binary);
    out.write(reinterpret_cast<const char*>(&file), sizeof file);
    out.write(reinterpret_cast<const char*>(&info), sizeof info);
    out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
    return static_cast<bool>(out);
}

}  // namespace surfmix::wintest
