#include "app/startup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#ifdef __linux__
#include <pthread.h>
#endif

#include "app/main_window.h"
#include "app/service_notify.h"
#include "app/unattended.h"
#include "console/exchange.h"
#include "console/link.h"
#include "console/msc_net.h"
#include "console/page_lines.h"
#include "console/relink.h"
#include "console/socket.h"
#include "core/counts.h"
#include "core/state.h"
#include "core/trace.h"
#include "midi/device_watch.h"
#include "midi/ports.h"
#include "settings/settings.h"
#include "translate/dispatcher.h"
#include "translate/event_queue.h"
#include "translate/midi_in.h"
#include "ui/ui.h"

namespace surfmix {
namespace {

constexpr int kRelinkStopWaitMs = 1000;
constexpr int kNoticeEndWaitMs = 200;

constexpr const char* kFatalTitle = "Now where's my hammer?";
constexpr const char* kFatalText =
    "So, we can't continue because not all the MIDI ports required (MIDI ports for MA2 in & out, "
    "and MIDI ports for BCF-2000 in & out) could not be opened, or you didn't select them.  "
    "That's pretty fucked up, maybe RTFM and try again.\r\n\r\nCheers,\r\n     Wendo";
constexpr const char* kNoWindowTitle = "Surfmix";
constexpr const char* kNoWindowText =
    "The main window could not be opened, so Surfmix cannot be operated and will close now.";

// The dispatcher thread and a flag it raises as its last act, so shutdown can wait for it with
// a time limit instead of killing it.
struct DispatcherRun {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;

    void Start() {
        thread = std::thread([this] {
#ifdef __linux__
            pthread_setname_np(pthread_self(), "dispatcher");  // for the idle figures
#endif
            DispatcherThread(0);
            std::lock_guard<std::mutex> hold(mutex);
            ended = true;
            ended_cv.notify_all();
        });
    }
    bool WaitEnded(int ms) {
        std::unique_lock<std::mutex> hold(mutex);
        return ended_cv.wait_for(hold, std::chrono::milliseconds(ms), [this] { return ended; });
    }
};

std::uint8_t SendPageCommand(const std::string& command, std::int32_t timeout_ms) {
    const std::uint8_t result = SendConsoleCommand(command, nullptr, timeout_ms);
    // Page lines read with the answer join the queue now, behind what was posted meanwhile
    // (the dispatcher sends this under SendLock, which comes before QueueLock).
    PostJudgedPages(true);
    return result;
}

// Shutdown step 7: the main window, fonts and toolkit, then the socket layer.
void FinalTeardown() {
    ui::Toolkit& t = ui::Ui();
    if (MainWindow != 0 && t.IsWindow(MainWindow)) t.CloseWindow(MainWindow);
    t.Teardown();
    // The toolkit has answered every box it held; one the system shows by itself is left.
    EndCloseNotice(kNoticeEndWaitMs);
    SocketLayerStop();
}

// Shutdown steps 1 to 4. Returns false when the dispatcher could not be brought to an end.
bool StopDispatcher(DispatcherRun& run) {
    Store(StopRequested, 1u);                    // 1. before the signal, so the woken drain sees it
    QueueSignal.Release();                       // 2.
    if (run.WaitEnded(kDispatcherStopWaitMs)) {  // 3. at most 100 ms
        run.thread.join();
        return true;
    }
    // 4. Still running: it can only be waiting for the console (an exchange of up to two
    // time-outs while it holds SendLock). Release that wait instead of killing the thread;
    // the sends then run to their end and the thread returns by itself.
    AbortConsoleExchanges();
    if (run.WaitEnded(kDispatcherReleaseWaitMs)) {
        run.thread.join();
        return true;
    }
    run.thread.detach();
    return false;
}

}  // namespace

int RunBridge() {
    // 1. All shared state starts zeroed or empty.
    ResetSharedState();
    ResetCounts();
    ResetEventQueue();
    ResetMidiInState();
    ResetDispatcherState();
    midi::ResetPortState();
    ResetMainWindow();
    ResetServiceNotify();
    // 2. The windowing toolkit; without a display the bridge runs on without a window.
    if (!ui::Ui().Init() && ui::Ui().DisplayMissing()) StartUnattended();
    const bool unattended = RunsUnattended();
    ui::Toolkit& t = ui::Ui();
    // A stop while the link is made must not wait for the console.
    t.SetStopHook(&StopLinkAttempt);
    StartServiceNotify();
    // 3. Fonts.
    CreateFonts();
    // 4.-10. Arrays, CurrentPage, port handles, buffer table, StopRequested, queue, locks and
    // the link record exist from the resets above; the locks are process-wide objects.
    ResetConsoleLink();
    // 11. Socket layer; a failure shows later as a failed connection.
    SocketLayerStart();
    // 12.-13. Settings.
    ConsoleInName.clear();
    ConsoleOutName.clear();
    LoadSettings();
    // 14. The surface fader's usable range, before the MIDI callback can run.
    Store(EncoderDirection, 0);
    Store(FaderLow, 1000);
    Store(FaderHigh, 16383 - Load(FaderLow));
    Store(FaderSpan, 16383 - 2 * Load(FaderLow));
    // 15.
    ClearPageVisited();
    ClearFaderStore();
    // 16. MIDI ports; without all four the bridge cannot work. Without a window nobody can
    // choose them: each is opened when its device is there, now or later.
    if (unattended) {
        for (midi::PortRole role : midi::OpenMidiPortsWhenListed(MidiInProc, SendLock)) {
            SayToJournal(std::string(midi::RoleName(role)) + ": waiting for " +
                         midi::AwaitedDevice(role));
        }
    } else if (!midi::OpenMidiPorts(MidiInProc)) {
        // The ports opened before the failure are still delivering: close them through the layer
        // while the driver and the buffers they fill still exist, not at the process end.
        midi::CloseMidiPorts();
        t.ShowMessage(kFatalTitle, kFatalText, ui::Buttons::Ok);
        FinalTeardown();
        // The bridge never ran: whoever started it must not read success, unless it was told to
        // stop while starting.
        return t.StopAsked() ? 0 : 1;
    }
    // The console's MSC over the network, where the settings put it there, before the
    // dispatcher sends any SET and beside whatever the Telnet link does.
    StartMscOverEthernet(net::PlatformDatagrams());
    // 17.-18. Console link, then the console set-up when the link is up. Without a display
    // nobody watches it being made: the reconnect thread makes it in the background, so the
    // bridge serves MIDI (and says it is ready) whatever the console does, and a stop never
    // waits for a connect.
    if (unattended) {
        StoreLinkParameters(ConsoleAddress, ConsoleUser, ConsolePassword);
        StartLinkInBackground();
    } else {
        if (t.StopAsked()) StopLinkAttempt();  // asked before the hook was there
        StartConsoleLink();
        if (IsLinkUp() && !LinkAttemptStopped()) InitialiseConsole();
        // From here a lost link comes back by itself, and so does one the console could not
        // be reached for; a refused login is left to the operator.
        if (LinkAttemptStopped()) {
            // Going down: no link is to come back.
        } else if (IsLinkUp() || !LoginRefused()) {
            StartLinkRecovery(IsLinkUp());
        } else {
            Trace("console link: login refused at start-up; not retrying");
        }
    }
    // 19.-22. Main window, checkbox sync, dispatcher, main loop.
    SetConsoleCommandSender(&SendPageCommand);
    DispatcherRun dispatcher;
    if (unattended) {
        // No window, no checkboxes: the fixed executors are the settings file's.
        dispatcher.Start();
        NotifyReady();
        RunUnattendedLoop();
    } else if (BuildMainWindow()) {
        SyncCheckboxes();
        dispatcher.Start();
        NotifyReady();
        RunMainLoop();
    } else {
        // Nobody could close a missing window: say so and go down in the normal order.
        t.ShowMessage(kNoWindowTitle, kNoWindowText, ui::Buttons::Ok);
    }

    // Shutdown.
    NotifyStopping();
    // No link may come back while the bridge goes down.
    StopLinkRecovery(kRelinkStopWaitMs);
    bool dispatcher_ended = true;
    if (dispatcher.thread.joinable()) dispatcher_ended = StopDispatcher(dispatcher);
    StopMscOverEthernet();
    if (IsLinkUp()) CloseLink();  // 5.
    midi::CloseMidiPorts();       // 6.
    FinalTeardown();              // 7.
    EndUnattended();
    // What became of every message, road by road; a dispatcher still running owns what waits.
    if (dispatcher_ended) CountWaitingAtStop();
    TraceCounts();
    FlushTrace();  // the count of a repeated trace line still held back
    if (!dispatcher_ended) {
        // A dispatcher that could not be ended must not race the static destructors.
        std::_Exit(0);
    }
    return 0;  // 8.
}

}  // namespace surfmix
