/*
 * Carries out the toolkit calls with the ANSI Win32 functions and turns window messages back into
 * events. Handles are the HWND and HFONT values themselves, and the maps tell which of them belong
 * to this toolkit. PumpEvents dispatches messages to Proc, which puts clicks and closes in a
 * queue, and WaitEvent takes from its front. There is no lock, and Windows ties a window and its
 * messages to the thread that made it, so opening, waiting and closing belong on one thread. Init
 * must come before OpenWindow, and a window must be current before controls are added.
 */
#include "ui/ui_win32.h"

// windows.h comes first: the other headers build on it.
#include <windows.h>

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "resources/resource_ids.h"

namespace surfmix::ui {
namespace {

constexpr char kClassName[] = "SurfmixWindow";
// Numbered controls get identifiers clear of IDOK and IDCANCEL (1 and 2), which the dialog
// manager sends for Enter and Escape; controls without a number count up from elsewhere.
constexpr int kNumberedIdBase = 100;
// The highest numbered identifier is 100 + 20000 = 20100, below the 30000 where automatic ones
// begin, so the two ranges cannot meet.
constexpr int kMaxNumber = 20000;
constexpr int kFirstAutoId = 30000;

enum class Kind { Label, Checkbox, Button, Frame, List };

struct WindowRec {
    int number = kAutoNumber;
    WindowStyle style = WindowStyle::Main;
};

// `window` lets CloseWindow drop the controls of one window, and `kind` decides which messages
// GetState and SetState may send.
struct ControlRec {
    HWND window = nullptr;
    int number = kAutoNumber;
    Kind kind = Kind::Label;
};

// Only the type changes, so handle 0 and a null HWND stand for each other. Neither map holds null,
// because failed creation returns before anything is recorded.
HWND AsWindow(Handle h) {
    return reinterpret_cast<HWND>(h);
}
Handle AsHandle(HWND h) {
    return reinterpret_cast<Handle>(h);
}

// Windows keep a raw pointer to this object in their user data, so it must stay at the same
// address while they are open.
class Win32Toolkit final : public Toolkit {
  public:
    // Does nothing further after an explicit Teardown, which clears initialised_.
    ~Win32Toolkit() override { Teardown(); }

    bool Init() override {
        if (initialised_) return true;
        instance_ = GetModuleHandleA(nullptr);
        InitCommonControls();
        // Some URL handlers that ShellExecute starts expect COM on the calling thread.
        com_ =
            SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
        WNDCLASSEXA wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &Win32Toolkit::Proc;
        wc.hInstance = instance_;
        wc.hIcon = LoadIcon(GetSystemMetrics(SM_CXICON));
        wc.hIconSm = LoadIcon(GetSystemMetrics(SM_CXSMICON));
        wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
        // Windows takes a system colour number plus one in place of a brush, so there is no brush
        // to delete.
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = kClassName;
        // A class already registered under this name will do: Proc finds its object through each
        // window's own data, not through the class.
        if (RegisterClassExA(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            if (com_) CoUninitialize();
            com_ = false;
            return false;
        }
        initialised_ = true;
        return true;
    }

    void Teardown() override {
        if (!initialised_) return;
        // CloseWindow removes the handle from window_order_, which ends the loop. Windows go first
        // because their controls may still use the fonts, and because a class cannot be
        // unregistered while it has windows.
        while (!window_order_.empty())
            CloseWindow(AsHandle(window_order_.front()));
        for (HFONT f : fonts_)
            DeleteObject(f);
        fonts_.clear();
        UnregisterClassA(kClassName, instance_);
        // Each successful CoInitializeEx needs one CoUninitialize, also when COM was already
        // running on the thread. A failed one must have none, hence the flag.
        if (com_) CoUninitialize();
        com_ = false;
        initialised_ = false;
    }

    Answer ShowMessage(const std::string& title, const std::string& text,
                       Buttons buttons) override {
        // Owned by the foreground window when it is one of this thread's. A window of another
        // thread is not taken as owner: disabling it would wait for that thread, which may be
        // blocked on a lock the caller holds.
        HWND owner = GetForegroundWindow();
        // With no foreground window both numbers stay 0, match nothing, and leave owner null.
        DWORD process = 0;
        DWORD thread = owner != nullptr ? GetWindowThreadProcessId(owner, &process) : 0;
        if (process != GetCurrentProcessId() || thread != GetCurrentThreadId()) owner = nullptr;
        UINT type = buttons == Buttons::Ok ? MB_OK : MB_YESNO;
        // Without an owner, MB_TASKMODAL disables this thread's top-level windows instead, and the
        // box asks for the foreground. Both flags belong to the branch without an owner, since |
        // binds tighter than ?:.
        type |= owner != nullptr ? MB_APPLMODAL : MB_TASKMODAL | MB_SETFOREGROUND;
        // The box runs its own message loop, so Proc may add events meanwhile; they wait in
        // events_ for the next WaitEvent.
        int pressed = MessageBoxA(owner, text.c_str(), title.c_str(), type);
        if (buttons == Buttons::Ok) return Answer::Ok;
        // Everything but IDYES counts as No, including the 0 of a box that could not be shown.
        return pressed == IDYES ? Answer::Yes : Answer::No;
    }

    Handle MakeFont(const std::string& face, int points) override {
        HDC screen = GetDC(nullptr);
        // Points are 1/72 inch: 9 points at 96 dpi give 9 * 96 / 72 = 12, passed as -12, and at
        // 144 dpi they give -18. If there is no screen context, 96 is used.
        int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
        if (screen != nullptr) ReleaseDC(nullptr, screen);
        // Negative: the character height, without the internal leading.
        int height = -MulDiv(points, dpi, 72);
        // LF_FACESIZE counts the terminating zero, so one character less is kept of a long name.
        std::string name = face.substr(0, LF_FACESIZE - 1);
        HFONT font = CreateFontA(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                 OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                 DEFAULT_PITCH | FF_DONTCARE, name.c_str());
        if (font == nullptr) return 0;
        // fonts_ owns the font until Teardown, and SetFont accepts only fonts listed here.
        fonts_.push_back(font);
        return reinterpret_cast<Handle>(font);
    }

    Handle OpenWindow(int number, Rect client, const std::string& title,
                      WindowStyle style) override {
        if (!initialised_) return 0;
        DWORD ws = WS_OVERLAPPED | WS_CAPTION | WS_CLIPCHILDREN;
        DWORD ex = WS_EX_CONTROLPARENT;
        // The styles must be complete before the size is worked out below, because the frame's
        // thickness depends on them. Only the main window can be resized.
        switch (style) {
            case WindowStyle::Main:
                ws |= WS_SYSMENU | WS_THICKFRAME;
                break;
            case WindowStyle::Dialog:
                ws |= WS_SYSMENU;
                break;
            case WindowStyle::Tool:
                ex |= WS_EX_TOOLWINDOW;
                break;  // no system menu: no close box
        }
        // Grows the wanted client area by the frame and caption. If they take 8 at the sides and
        // bottom and 31 on top, 400 by 300 becomes {-8, -31, 408, 308}, so w is 416 and h is 339.
        RECT outer{0, 0, client.w, client.h};
        AdjustWindowRectEx(&outer, ws, FALSE, ex);
        int w = outer.right - outer.left;
        int h = outer.bottom - outer.top;
        int x = client.x, y = client.y;
        // Only a main window uses the given position. The others are centred on the primary
        // screen: 416 wide on 1920 gives x = 752.
        if (style != WindowStyle::Main) {
            x = (GetSystemMetrics(SM_CXSCREEN) - w) / 2;
            y = (GetSystemMetrics(SM_CYSCREEN) - h) / 2;
        }
        // `this` reaches Proc with WM_NCCREATE. Messages arrive before this call returns, while
        // the window is not yet in windows_, so the handlers must cope with unknown windows.
        HWND hwnd = CreateWindowExA(ex, kClassName, title.c_str(), ws, x, y, w, h, nullptr, nullptr,
                                    instance_, this);
        if (hwnd == nullptr) return 0;
        windows_[hwnd] = WindowRec{number, style};
        window_order_.push_back(hwnd);
        ShowWindow(hwnd, SW_SHOWNORMAL);
        UpdateWindow(hwnd);
        current_ = hwnd;
        return AsHandle(hwnd);
    }

    bool IsWindow(Handle window) override {
        HWND hwnd = AsWindow(window);
        // The map tells whether the window is ours, and the system call whether it still exists.
        return windows_.count(hwnd) != 0 && ::IsWindow(hwnd);
    }

    void CloseWindow(Handle window) override {
        HWND hwnd = AsWindow(window);
        if (windows_.count(hwnd) == 0) return;
        // The records go before DestroyWindow, which sends messages to Proc while it runs;
        // OnCommand and OnClose then find nothing and queue nothing.
        windows_.erase(hwnd);
        std::erase(window_order_, hwnd);
        // Windows destroys the child controls with their parent, so only their records need
        // removing here.
        for (auto c = controls_.begin(); c != controls_.end();) {
            c = c->second.window == hwnd ? controls_.erase(c) : std::next(c);
        }
        // Without this, WaitEvent could later report a click in a window that is gone.
        std::erase_if(events_, [window](const Event& e) { return e.window == window; });
        if (current_ == hwnd) current_ = nullptr;
        DestroyWindow(hwnd);
    }

    // Not checked here; AddControl refuses a window that is not in windows_.
    void UseWindow(Handle window) override { current_ = AsWindow(window); }

    Handle AddLabel(int number, Rect r, const std::string& text, LabelAlign align) override {
        // Both centred alignments end in SS_CENTER; the sunken one gets its edge added below.
        DWORD style = align == LabelAlign::Left    ? SS_LEFT
                      : align == LabelAlign::Right ? SS_RIGHT
                                                   : SS_CENTER;
        if (align == LabelAlign::CentreSunken) style |= SS_SUNKEN;
        return AddControl(Kind::Label, "STATIC", style, 0, number, r, text);
    }

    // BS_AUTOCHECKBOX flips the mark before it reports the click, so GetState already gives the
    // new value when the event is handled.
    Handle AddCheckbox(int number, Rect r, const std::string& text) override {
        return AddControl(Kind::Checkbox, "BUTTON", BS_AUTOCHECKBOX | WS_TABSTOP, 0, number, r,
                          text);
    }

    Handle AddButton(int number, Rect r, const std::string& text) override {
        return AddControl(Kind::Button, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 0, number, r, text);
    }

    Handle AddFrame(int number, Rect r, const std::string& text) override {
        return AddControl(Kind::Frame, "BUTTON", BS_GROUPBOX, 0, number, r, text);
    }

    // LBS_NOTIFY makes the list report selection changes, which OnCommand relies on.
    // LBS_NOINTEGRALHEIGHT keeps the exact height asked for instead of rounding it to whole rows.
    Handle AddList(int number, Rect r) override {
        return AddControl(Kind::List, "LISTBOX",
                          LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_TABSTOP,
                          WS_EX_CLIENTEDGE, number, r, "");
    }

    void SetFont(Handle control, Handle font) override {
        HFONT f = reinterpret_cast<HFONT>(font);
        if (Find(control) == nullptr || std::find(fonts_.begin(), fonts_.end(), f) == fonts_.end())
            return;
        SendMessageA(AsWindow(control), WM_SETFONT, reinterpret_cast<WPARAM>(f), TRUE);
    }

    // Labels, buttons, frames and unknown handles read 0; a list without a selection reads -1.
    int GetState(Handle control) override {
        const ControlRec* c = Find(control);
        if (c == nullptr) return 0;
        HWND hwnd = AsWindow(control);
        if (c->kind == Kind::Checkbox) {
            return SendMessageA(hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0;
        }
        if (c->kind == Kind::List) {
            LRESULT row = SendMessageA(hwnd, LB_GETCURSEL, 0, 0);
            return row == LB_ERR ? -1 : static_cast<int>(row);
        }
        return 0;
    }

    // The messages sent here cause no notification, so a state set by the program neither queues
    // an event nor wakes WaitEvent.
    void SetState(Handle control, int state) override {
        const ControlRec* c = Find(control);
        if (c == nullptr) return;
        HWND hwnd = AsWindow(control);
        if (c->kind == Kind::Checkbox) {
            SendMessageA(hwnd, BM_SETCHECK, state != 0 ? BST_CHECKED : BST_UNCHECKED, 0);
        } else if (c->kind == Kind::List) {
            // A row outside the list clears the selection.
            LRESULT rows = SendMessageA(hwnd, LB_GETCOUNT, 0, 0);
            // In a list of three rows, 2 is kept while 3 becomes -1, the value LB_SETCURSEL takes
            // for no selection.
            if (state < 0 || state >= rows) state = -1;
            SendMessageA(hwnd, LB_SETCURSEL, static_cast<WPARAM>(state), 0);
        }
    }

    void SetText(Handle control, const std::string& text) override {
        if (Find(control) != nullptr) SetWindowTextA(AsWindow(control), text.c_str());
    }

    // The list is created without sorting, so items keep the order in which they were added and
    // row numbers match it.
    void AppendItem(Handle list, const std::string& text) override {
        const ControlRec* c = Find(list);
        if (c != nullptr && c->kind == Kind::List) {
            SendMessageA(AsWindow(list), LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        }
    }

    // LB_RESETCONTENT drops the selection as well, so GetState then gives -1.
    void ClearItems(Handle list) override {
        const ControlRec* c = Find(list);
        if (c != nullptr && c->kind == Kind::List) {
            SendMessageA(AsWindow(list), LB_RESETCONTENT, 0, 0);
        }
    }

    void SetEnabled(Handle control, bool enabled) override {
        if (Find(control) != nullptr) EnableWindow(AsWindow(control), enabled ? TRUE : FALSE);
    }

    bool IsControl(Handle control) override {
        return Find(control) != nullptr && ::IsWindow(AsWindow(control));
    }

    Event WaitEvent(int timeout_ms) override {
        const ULONGLONG start = GetTickCount64();
        // A negative time-out counts as 0: messages are pumped once, and the call returns without
        // sleeping.
        const ULONGLONG limit = static_cast<ULONGLONG>(std::max(0, timeout_ms));
        for (;;) {
            PumpEvents();
            if (!events_.empty()) {
                Event e = events_.front();
                events_.pop_front();
                return e;
            }
            // Looked at only when the queue is empty, so a real event goes first and the wake-up
            // is kept for the next call.
            if (woken_) {
                woken_ = false;
                return Event{};
            }
            ULONGLONG elapsed = GetTickCount64() - start;
            // This check also keeps the subtraction below from wrapping round, as both values are
            // unsigned. With a limit of 500 and 200 gone, the wait is 300.
            if (elapsed >= limit) return Event{};
            // Sleeps until a message or the time-out. MWMO_INPUTAVAILABLE makes it return also for
            // input that was seen earlier but is still in the queue; otherwise that input could
            // lie there until the time-out.
            MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(limit - elapsed),
                                        QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        }
    }

    void PumpEvents() override {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            // A quit message does not stop the pump, so the messages after it are still handled.
            if (msg.message == WM_QUIT) continue;
            // Keyboard messages name the control with the focus, so the search goes up to its
            // top-level window. Messages posted to the thread have no window and skip the dialog
            // handling.
            HWND top = msg.hwnd != nullptr ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
            // Tab, the arrow keys and Space work between the controls as in a dialog.
            if (top != nullptr && windows_.count(top) != 0 && IsDialogMessageA(top, &msg)) continue;
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }

    void OpenUrl(const std::string& url) override {
        ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    }

  private:
    HICON LoadIcon(int size) {
        HANDLE icon = LoadImageA(instance_, MAKEINTRESOURCEA(SURFMIX_ICON_ID), IMAGE_ICON, size,
                                 size, LR_DEFAULTCOLOR);
        // If the program has no such icon resource, the standard application icon is used at its
        // default size.
        if (icon == nullptr) {
            icon = LoadImageA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION), IMAGE_ICON, 0, 0,
                              LR_SHARED | LR_DEFAULTSIZE);
        }
        return static_cast<HICON>(icon);
    }

    // The pointer stays good until CloseWindow erases the control's record.
    const ControlRec* Find(Handle control) const {
        auto c = controls_.find(AsWindow(control));
        return c == controls_.end() ? nullptr : &c->second;
    }

    Handle AddControl(Kind kind, const char* cls, DWORD style, DWORD ex, int number, Rect r,
                      const std::string& text) {
        if (windows_.count(current_) == 0) return 0;
        // Number 5 becomes identifier 105; a number outside 0 to 20000 gets the next automatic
        // one. The record keeps the number as given, and that is what events report.
        int id = number >= 0 && number <= kMaxNumber ? kNumberedIdBase + number : next_auto_id_++;
        // WM_COMMAND has only 16 bits for the identifier, so counting restarts after 65535. A
        // repeated one does no harm in OnCommand, which finds controls by HWND.
        if (next_auto_id_ > 0xFFFF) next_auto_id_ = kFirstAutoId;
        HWND hwnd = CreateWindowExA(ex, cls, text.c_str(), WS_CHILD | WS_VISIBLE | style, r.x, r.y,
                                    r.w, r.h, current_, reinterpret_cast<HMENU>(INT_PTR{id}),
                                    instance_, nullptr);
        if (hwnd == nullptr) return 0;
        // A new control starts with the old system font. The stock font set here needs no
        // deletion, and SetFont can replace it later.
        SendMessageA(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)),
                     FALSE);
        controls_[hwnd] = ControlRec{current_, number, kind};
        return AsHandle(hwnd);
    }

    static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        // WM_NCCREATE brings the pointer given to CreateWindowExA. Messages that come before it
        // find no object and get the default handling.
        if (msg == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTA*>(lp);
            SetWindowLongPtrA(hwnd, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<Win32Toolkit*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
        if (self != nullptr) {
            // For a control's message lp is its HWND. Commands with lp 0, such as those from a
            // menu, go on to the default handling.
            if (msg == WM_COMMAND && lp != 0) {
                self->OnCommand(hwnd, reinterpret_cast<HWND>(lp), HIWORD(wp));
                return 0;
            }
            if (msg == WM_CLOSE) {
                self->OnClose(hwnd);
                return 0;  // the program closes the window itself, later
            }
        }
        return DefWindowProcA(hwnd, msg, wp, lp);
    }

    void OnCommand(HWND window, HWND control, UINT code) {
        auto c = controls_.find(control);
        if (c == controls_.end() || c->second.window != window) return;
        // Notification codes are unique only within one control class: 0 is BN_CLICKED for a
        // button and STN_CLICKED for a label, so the kind is checked too.
        if (code == BN_CLICKED &&
            (c->second.kind == Kind::Checkbox || c->second.kind == Kind::Button)) {
            Event e;
            e.kind = EventKind::Control;
            e.window = AsHandle(window);
            e.control = AsHandle(control);
            e.number = c->second.number;
            events_.push_back(e);
        } else if (code == LBN_SELCHANGE) {
            woken_ = true;  // no event of its own, but the waiting loop looks at it at once
        }
    }

    // A tool window can be sent WM_CLOSE even without a close box, by Alt+F4 for example; it is
    // ignored. For other windows each request queues one event.
    void OnClose(HWND window) {
        auto w = windows_.find(window);
        if (w == windows_.end() || w->second.style == WindowStyle::Tool) return;
        Event e;
        e.kind = EventKind::Close;
        e.window = AsHandle(window);
        events_.push_back(e);
    }

    HINSTANCE instance_ = nullptr;
    bool initialised_ = false;
    bool com_ = false;
    HWND current_ = nullptr;
    std::map<HWND, WindowRec> windows_;
    // Opening order, which the map does not keep because it sorts by handle value.
    std::vector<HWND> window_order_;
    std::map<HWND, ControlRec> controls_;
    std::vector<HFONT> fonts_;
    std::deque<Event> events_;
    bool woken_ = false;
    int next_auto_id_ = kFirstAutoId;
};

}  // namespace

// Construction makes no Windows calls; those begin with Init.
std::unique_ptr<Toolkit> MakeWin32Toolkit() {
    return std::make_unique<Win32Toolkit>();
}

}  // namespace surfmix::ui
