#include "translate/dispatcher.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "core/counts.h"
#include "core/state.h"
#include "core/trace.h"
#include "drivers/core_progress.h"
#include "translate/echo_delay.h"
#include "translate/encoders.h"
#include "translate/input_logic.h"
#include "translate/latest_wins.h"

namespace surfmix {
namespace {

std::atomic<ConsoleCommandSender> g_sender{nullptr};

// What the records handled ask to send, waiting for their lines; and how the two outputs keep
// up. Dispatcher thread only.
PendingSends g_pending;
OutputPace g_console_pace;
OutputPace g_surface_pace;

std::atomic<TakeInObserver> g_take_in_observer{nullptr};

// For each record handed to the table and not yet reported done, in order: the entries queued
// by then. Once the lines have taken that many, its MIDI is with the driver.
std::deque<std::uint64_t> g_record_marks;

int ClampLevel(int level) {
    return std::clamp(level, Load(FaderLow), Load(FaderHigh));
}

bool OnSurface(int fader) {
    return fader >= 0 && fader < kFadersPerPage;
}

// By surface fader, in the console's scale: the latest console level the hold-off kept from the
// motor, and the level the motor stands at (the hand's or the last one sent). -1: none, unknown.
// Dispatcher thread only.
constexpr std::array<int, kFadersPerPage> kNoLevels = [] {
    std::array<int, kFadersPerPage> none{};
    none.fill(-1);
    return none;
}();
std::array<int, kFadersPerPage> g_held = kNoLevels;
std::array<int, kFadersPerPage> g_shown = kNoLevels;
bool g_any_held = false;

// By surface fader: the tick of the hand's last move of the executor it shows, from which its
// motor is held back. Dispatcher thread only.
struct HoldOff {
    std::uint32_t start = 0;
    bool set = false;
};
std::array<HoldOff, kFadersPerPage> g_hold_off{};

// A console level held back for the hold-off's end goes without being shown.
void LetHeldGo(int fader, Drop why) {
    if (g_held[fader] < 0) return;
    CountDropped(Road::kConsole, why);
    g_held[fader] = -1;
}
void HeldSuperseded(int fader) {
    if (g_held[fader] < 0) return;
    CountSuperseded(Road::kConsole);
    g_held[fader] = -1;
}

void ForgetMotor(int fader) {
    LetHeldGo(fader, Drop::kNoFader);  // its fader shows another executor now
    g_shown[fader] = -1;
    // The hand moved the executor this fader showed; the one it shows now has no echo to fear.
    g_hold_off[fader] = HoldOff{};
}

// Another page on the surface: what was held back or shown of the paged faders is another
// executor's. Fixed faders keep showing page 1.
void ForgetPagedMotors() {
    for (int fader = 0; fader < kFadersPerPage; ++fader) {
        if (fader >= kFixableExecutors || Load(FixFlags[fader]) == 0) ForgetMotor(fader);
    }
}

void ShowOnMotor(int fader, int level) {
    CountReceived(Road::kMotor);
    if (!g_pending.SetMotor(fader, ClampLevel(level), g_surface_pace.Behind())) {
        CountDropped(Road::kMotor, Drop::kNoFader);
    }
    g_shown[fader] = level;
    HeldSuperseded(fader);
}

void QueueCoarse(int fader, int level) {
    PendingSend send{PendingSend::Kind::kCoarse};
    send.fader = static_cast<std::int16_t>(fader);
    send.level = static_cast<std::int16_t>(level);
    g_pending.Add(send);
}

// Sends fader `fader` the stored level of the executor it shows.
void ShowStoredLevel(int fader, int page, FixedFaders fixed) {
    const long index = ExecutorOnFader(fader, page, fixed);
    if (!FaderIndexValid(index)) return;
    const int level = ClampLevel(Load(FaderStore[index]));
    Store(FaderStore[index], level);
    ShowOnMotor(fader, level);
    QueueCoarse(fader, level);
}

void ResendPage(int page) {
    // A fixed fader shows executor 1.n on every page: its motor already stands there.
    const FixedFaders fixed = FixedFadersNow();
    for (int fader = 0; fader < kFadersPerPage; ++fader) {
        const bool fixed_fader = fader < kFixableExecutors && ((fixed >> fader) & 1) != 0;
        if (!fixed_fader) ShowStoredLevel(fader, page, fixed);
    }
}

// A surface that was away has lost every motor position: all 30 faders, each with the executor
// it shows (a fixed one page 1's).
void RestoreSurface(int page) {
    const FixedFaders fixed = FixedFadersNow();
    for (int fader = 0; fader < kFadersPerPage; ++fader)
        ShowStoredLevel(fader, page, fixed);
}

void InitialisePage(int page) {
    // The console answers with MSC SET levels, which move the faders of the new page. Sent in
    // its turn, after every level queued before it.
    g_pending.Add(PendingSend{PendingSend::Kind::kPageSetUp});
    Store(PageVisited[page], 1);
}

void ChangePage(int page) {
    // PageVisited has one entry per page 0..999; anything else is no page.
    if (page < 1 || page > kLastPage) return;
    ForgetPagedMotors();
    Store(CurrentPage, page);
    if (Load(PageVisited[page]) != 0) {
        ResendPage(page);
    } else {
        InitialisePage(page);
    }
}

// One line per page change, with what caused it, so a show's trace tells how pages followed.
void TracePageChange(const ControlEvent& e, int from, int page) {
    std::string cause;
    if (e.NewPage != 0) {
        cause = e.LinkBack != 0 ? "named by the console when its link came back"
                                : "a page line of the console";
    } else {
        cause = std::string(e.PageStep > 0 ? "page +" : "page -") +
                " of the console, counted from page " + std::to_string(from);
        if (e.LinkBack != 0) cause += ", when its link came back";
    }
    Trace("page " + std::to_string(from) + " -> " + std::to_string(page) + ": " + cause);
}

// A console level becomes feedback for the surface fader that shows its executor now: a level
// queued before a page change never lands on a fader of the new page.
ControlEvent AimConsoleLevel(const ControlEvent& e) {
    ControlEvent aimed = e;  // FeedbackEcho goes with it
    aimed.FeedbackByExecutor = 0;
    // Only the fader that shows the executor: a paged executor on a fixed fader's number is
    // on no fader while that one is fixed.
    const auto target = FeedbackTarget(e.FeedbackExecutor, Load(CurrentPage), FixedFadersNow());
    if (target) {
        aimed.FeedbackFader = aimed.CoarseFader = static_cast<std::int8_t>(*target);
    } else {
        // No fader shows that executor now: its level stays in FaderStore only.
        if (aimed.FeedbackRequested != 0) CountDropped(Road::kConsole, Drop::kNoFader);
        aimed.FeedbackRequested = aimed.CoarseRequested = 0;
    }
    return aimed;
}

}  // namespace

int RequestedPage(const ControlEvent& e, int from) {
    if (e.NewPage != 0) return e.NewPage;
    const int page = from + e.PageStep;
    if (e.PageStep == 0 || page < 1 || page > kLastPage) return 0;
    return page;
}

void SetConsoleCommandSender(ConsoleCommandSender sender) {
    g_sender.store(sender);
}

std::string PageInitText() {
    std::string text;
    text.reserve(30 * 18);
    for (int i = 1; i <= kFadersPerPage; ++i) {
        text += "Exec ";
        text += std::to_string(i);
        text += " At + 0\r\n";
    }
    return text;
}

bool FeedbackHeldOff(int fader, std::uint32_t now) {
    if (!OnSurface(fader) || !g_hold_off[fader].set) return false;
    // Elapsed time since the move, modulo 2^32, so the tick count's wrap changes nothing. The
    // length is read now, not at the move: an answer that shows the console slower than known
    // stretches the hold-off it arrives in.
    const std::uint32_t since_move = TicksSince(g_hold_off[fader].start, now);
    if (since_move > LearnedHoldOffMs()) {
        // Forget an expired hold-off, or it would come back when the tick count laps it.
        g_hold_off[fader].set = false;
        return false;
    }
    return true;
}

int HeldLevelsDueIn(std::uint32_t now) {
    if (!g_any_held) return -1;
    int due = -1;
    const std::uint32_t length = LearnedHoldOffMs();
    for (int fader = 0; fader < kFadersPerPage; ++fader) {
        if (g_held[fader] < 0) continue;
        if (!FeedbackHeldOff(fader, now)) return 1;
        const std::uint32_t since_move = TicksSince(g_hold_off[fader].start, now);
        const int in = static_cast<int>(length - std::min(length, since_move)) + 1;
        if (due < 0 || in < due) due = in;
    }
    return due;
}

namespace {

void QueueHeldLevels(std::uint32_t now) {
    if (!g_any_held) return;
    g_any_held = false;
    for (int fader = 0; fader < kFadersPerPage; ++fader) {
        const int held = g_held[fader];
        if (held < 0) continue;
        if (FeedbackHeldOff(fader, now)) {
            g_any_held = true;
            continue;
        }
        g_held[fader] = -1;
        // The console's answer to the hand's own last move leaves the motor where it is; a
        // change the console made meanwhile is shown rather than lost.
        if (g_shown[fader] >= 0 && std::abs(held - g_shown[fader]) <= EchoDelay::kRounding) {
            CountDropped(Road::kConsole, Drop::kAlreadyThere);
            continue;
        }
        CountSent(Road::kConsole);
        ShowOnMotor(fader, held);
    }
}

// A record handed to the table: what it asks to send waits there for its line; everything else
// it does (hold-off, page change, aiming) happens now.
void TakeIn(const ControlEvent& e) {
    if (e.FeedbackByExecutor != 0) return TakeIn(AimConsoleLevel(e));
    QueueHeldLevels(TickCount());
    if (e.ForwardMessage != 0) {
        PendingSend note{PendingSend::Kind::kNote};
        note.message = e.ForwardMessage;
        g_pending.Add(note);
    }
    if (e.MscRequested != 0) {
        // A SET without an address sends nothing and says so once a page.
        if (!g_pending.SetMsc(e.MscPage, e.MscFader, e.MscValue, g_console_pace.Behind())) {
            SendMscSet(e.MscPage, e.MscFader, e.MscValue);
        }
        // Only the fader under the hand is held back: the echo to fear is of its executor. The
        // motor stands where the hand put it; a console level held back before is older. Held
        // from now, whenever the line carries the level.
        const int fader = e.MscFader - 1;
        if (OnSurface(fader)) {
            g_hold_off[fader] = HoldOff{TickCount(), true};
            g_shown[fader] = e.MscValue;
            HeldSuperseded(fader);  // by the hand's own level
        }
    }
    // A fader outside 0..29 is no motor fader; its number would not even be a data byte.
    if (e.FeedbackRequested != 0 && !OnSurface(e.FeedbackFader)) {
        CountDropped(Road::kConsole, Drop::kNoFader);
    } else if (e.FeedbackRequested != 0) {
        const int fader = e.FeedbackFader;
        const bool stands_there =
            g_shown[fader] >= 0 &&
            std::abs(e.FeedbackValue - g_shown[fader]) <= EchoDelay::kRounding;
        if (e.FeedbackEcho == kEchoOfOlderSend) {
            // The console's answer to a level the hand has left since: showing it would pull the
            // fader back along the hand's path, during the hold-off or after it.
            CountDropped(Road::kConsole, Drop::kOlderEcho);
        } else if (FeedbackHeldOff(fader, TickCount())) {
            // Kept for the hold-off's end: only the latest level of a fader counts.
            HeldSuperseded(fader);
            g_held[fader] = e.FeedbackValue;
            g_any_held = true;
        } else if (e.FeedbackEcho == kEchoOfLatestSend && stands_there) {
            // The answer to the hand's last level, late: the motor already stands there.
            CountDropped(Road::kConsole, Drop::kAlreadyThere);
        } else {
            CountSent(Road::kConsole);
            ShowOnMotor(fader, e.FeedbackValue);
        }
    }
    if (e.CoarseRequested != 0 && OnSurface(e.CoarseFader))
        QueueCoarse(e.CoarseFader, e.CoarseValue);
    // The console may have been restarted or changed while the link was away: what it showed
    // of any page is no longer known, so the page it shows now is set up afresh and its answers
    // move the faders.
    if (e.LinkBack != 0) ClearPageVisited();
    const int from = Load(CurrentPage);
    const int page = RequestedPage(e, from);
    if (page != 0) {
        TracePageChange(e, from, page);
        ChangePage(page);
    } else if (e.LinkBack != 0) {
        Trace("page " + std::to_string(from) + " set up again: the console link came back");
        ChangePage(from);
    }
    if (e.SurfaceBack != 0) RestoreSurface(Load(CurrentPage));
}

template <typename Send>
void TimedSend(OutputPace& pace, Send&& send) {
    const auto start = std::chrono::steady_clock::now();
    send();
    pace.Note(std::chrono::steady_clock::now() - start);
}

void SendPending(const PendingSend& s) {
    switch (s.kind) {
        case PendingSend::Kind::kMscSet:
            // Noted before it leaves: the console's answer may come back before the send
            // returns. Under the index the console's answer is stored by; executors above 30 of
            // a page get no answer the bridge reads.
            if (s.fader <= kFadersPerPage) {
                NoteLevelSent((s.page - 1) * kFadersPerPage + s.fader - 1, s.level, TickCount());
            }
            TimedSend(g_console_pace, [&] { SendMscSet(s.page, s.fader, s.level); });
            break;
        case PendingSend::Kind::kNote:
            MA_Send_MIDI(s.message);
            break;
        case PendingSend::Kind::kPageSetUp:
            if (ConsoleCommandSender send = g_sender.load())
                send(PageInitText(), kPageInitTimeoutMs);
            break;
        case PendingSend::Kind::kMotorLevel:
            TimedSend(g_surface_pace, [&] { SendSurfaceNrpn(s.fader, s.level); });
            break;
        case PendingSend::Kind::kCoarse:
            BCF_Send_MIDI(s.fader, s.level);
            break;
    }
}

// Records whose every send has been taken: their MIDI is with the driver.
void ReportRecordsDone() {
    while (!g_record_marks.empty() && g_record_marks.front() <= g_pending.Taken()) {
        g_record_marks.pop_front();
        midi::NoteRequestHandled();
    }
}

// The oldest pending send, with the newest level of its address. False: nothing waits.
bool SendNext() {
    const auto next = g_pending.Take(g_console_pace.Behind(), g_surface_pace.Behind());
    if (!next) return false;
    SendPending(*next);
    ReportRecordsDone();
    return true;
}

// Every record queued, handed to the table under QueueLock (so a page change and its resend are
// atomic against new input, and the records are taken in the order they were posted).
void TakeQueued() {
    std::lock_guard<std::recursive_mutex> hold(QueueLock);
    const std::size_t records = EventQueue.size();
    while (!EventQueue.empty()) {
        TakeIn(EventQueue.front());
        EventQueue.pop_front();
        g_record_marks.push_back(g_pending.Queued());
    }
    if (TakeInObserver observe = g_take_in_observer.load(); observe != nullptr && records > 0) {
        observe(records);
    }
    // Each count stands for a record just taken.
    QueueSignal.Reset();
    QueueHeldLevels(TickCount());
    ReportRecordsDone();
}

}  // namespace

std::recursive_mutex SendLock;

void ShowHeldLevels(std::uint32_t now) {
    QueueHeldLevels(now);
    while (SendNext()) {
    }
}

void HandleEvent(const ControlEvent& e) {
    TakeIn(e);
    while (SendNext()) {
    }
}

void DispatcherThread(int /*unused*/) {
    for (;;) {
        if (g_pending.Empty()) {
            // Asleep unless a held-back level waits for the hold-off's end.
            const int wait_ms = HeldLevelsDueIn(TickCount());
            if (wait_ms < 0) {
                QueueSignal.Acquire();
            } else {
                (void)QueueSignal.TryAcquireFor(wait_ms);
            }
        }
        // Whatever was posted while the line carried the last send joins the table now, where a
        // newer level of an address still waiting replaces it while the line is behind.
        TakeQueued();
        // Read after the take: a stop's signal taken with it (the count reset) was given after
        // the request.
        if (Load(StopRequested) != 0) {
            // Records posted just before shutdown began: sent too rather than lose a last move.
            TakeQueued();
            std::lock_guard<std::recursive_mutex> hold(SendLock);
            while (SendNext()) {
            }
            return;
        }
        // One send at a time, without QueueLock: producers post meanwhile, the device watch may
        // take SendLock between two sends.
        std::lock_guard<std::recursive_mutex> hold(SendLock);
        SendNext();
    }
}

void CountWaitingAtStop() {
    {
        std::lock_guard<std::recursive_mutex> hold(QueueLock);
        for (const ControlEvent& e : EventQueue) {
            if (e.MscRequested != 0) CountDropped(Road::kSurface, Drop::kShutdown);
            if (e.FeedbackRequested != 0) CountDropped(Road::kConsole, Drop::kShutdown);
        }
    }
    for (int fader = 0; fader < kFadersPerPage; ++fader)
        LetHeldGo(fader, Drop::kShutdown);
}

void SetTakeInObserver(TakeInObserver observer) {
    g_take_in_observer.store(observer);
}

void ResetDispatcherState() {
    g_hold_off = {};
    g_held = kNoLevels;
    g_shown = kNoLevels;
    g_any_held = false;
    g_pending.Clear();
    g_record_marks.clear();
    ResetEchoDelay();
    g_sender.store(nullptr);
    g_console_pace.Reset();
    g_surface_pace.Reset();
    ResetMscSender();
}

}  // namespace surfmix
