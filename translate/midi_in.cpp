#include "translate/midi_in.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <string>

#include "core/clock.h"
#include "core/counts.h"
#include "core/state.h"
#include "core/trace.h"
#include "midi/ports.h"
#include "translate/echo_delay.h"
#include "translate/encoders.h"
#include "translate/event_queue.h"
#include "translate/input_logic.h"

namespace surfmix {
namespace {

// Only the surface input's callback thread touches the NRPN sequence.
NrpnMachine g_nrpn;
// Only the console input's callback thread touches its clock.
ArrivalClock g_console_clock;

// Notes go back out on ConsoleMidiOut as they came. A note with a data byte of 0x80 or more is
// no MIDI message at all and is dropped rather than passed on.
void PostForward(std::uint32_t message) {
    if (!ShortMessageValid(message)) return;
    PostEvent([message](ControlEvent& e) { e.ForwardMessage = message & 0xFFFFFF; });
}

void EncoderIn(int controller, int value) {
    PostEvent([controller, value](ControlEvent& e) {
        // Under QueueLock, so records follow the order in which the steps were judged.
        const EncoderStep step = DecideEncoderStep(controller, value, Load(EncoderLast[controller]),
                                                   Load(EncoderDirection));
        Store(EncoderLast[controller], step.last);
        Store(EncoderDirection, step.direction);
        // Controllers 64 and up would need notes 128..255: no such MIDI note, so no output.
        if (step.note >= 0 && step.note <= 127) {
            e.ForwardMessage = PackShortMessage(step.note, 127, 14);
        }
    });
}

// Surface controls past the page's 30 faders that were said to be none, one line each. Only the
// surface input's callback thread touches it.
std::bitset<128> g_no_fader_traced;

void NrpnIn(int controller, int value) {
    const auto move = g_nrpn.Feed(controller, value);
    if (!move) return;
    CountReceived(Road::kSurface);
    const int fader = move->fader;
    if (fader >= kFadersPerPage) {
        CountDropped(Road::kSurface, Drop::kNoFader);
        // Counted on from the page it would be another page's executor.
        if (!g_no_fader_traced.test(fader)) {
            g_no_fader_traced.set(fader);
            Trace("surface: control " + std::to_string(fader) +
                  " is past the 30 faders of a page: its moves are neither stored nor sent");
        }
        return;
    }
    const int scaled = ScaleFaderLevel(move->raw, Load(FaderLow), Load(FaderHigh), Load(FaderSpan));
    PostEvent([fader, scaled](ControlEvent& e) {
        // The executor the fader shows (a fixed fader's is page 1's on every page): it gets the
        // SET, and its slot alone keeps the level.
        const long index = ExecutorOnFader(fader, Load(CurrentPage), FixedFadersNow());
        e.MscRequested = 1;
        e.MscPage = static_cast<std::int16_t>(index / kFadersPerPage + 1);
        e.MscFader = static_cast<std::int8_t>(fader + 1);
        e.MscValue = static_cast<std::int16_t>(scaled);
        if (FaderIndexValid(index)) Store(FaderStore[index], scaled);
    });
}

void SurfaceShort(std::uint32_t message) {
    const std::uint32_t status = message & 0xFF;
    if (status < 0x80 || status >= 0xF0) return;
    switch (status >> 4) {
        case 0x8:
        case 0x9:
            PostForward(message);
            break;
        case 0xB: {
            const int controller = (message >> 8) & 0xFF;
            const int value = (message >> 16) & 0xFF;
            if (controller >= 0x80 || value >= 0x80) return;  // not a control change
            if ((status & 0x0F) == 0x0F) {
                EncoderIn(controller, value);
            } else {
                NrpnIn(controller, value);
            }
            break;
        }
        default:
            break;
    }
}

void ConsoleSet(const MscSetIn& set, std::uint32_t arrived) {
    CountReceived(Road::kConsole);
    // Written before QueueLock: the console path does not order the store with the queue.
    Store(FaderStore[set.control], set.value);
    // It may be the console's answer to a level the bridge sent, judged by when it came.
    std::uint8_t echo = kEchoNone;
    switch (NoteConsoleLevel(set.control, set.value, arrived)) {
        case EchoDelay::Report::kAnswer:
            echo = kEchoOfLatestSend;
            break;
        case EchoDelay::Report::kOlderAnswer:
            echo = kEchoOfOlderSend;
            break;
        case EchoDelay::Report::kOwn:
            break;
    }
    // The surface fader is chosen when the record is handled, against the page shown then: a
    // page change queued before this level must not send it to a fader of the new page.
    const auto control = static_cast<std::int16_t>(set.control);
    const auto value = static_cast<std::int16_t>(set.value);
    PostEvent([control, value, echo](ControlEvent& e) {
        e.FeedbackRequested = 1;
        e.FeedbackByExecutor = 1;
        e.FeedbackExecutor = control;
        e.FeedbackEcho = echo;
        e.FeedbackValue = value;
        e.CoarseRequested = 1;
        e.CoarseValue = value;
    });
}

// Said once a run: a console that keeps sending broken SysEx would fill the trace.
std::atomic<bool> g_broken_traced{false};

// A received buffer goes back to the driver whether its message was whole or broken: each one
// kept out would leave one buffer fewer, until console levels no longer arrived at all.
void ConsoleLong(midi::MidiHandle port, midi::MidiHeader* header, std::uint32_t stamp,
                 bool broken) {
    if (header == nullptr) return;
    midi::MidiDriver& driver = midi::Driver();
    if (broken) {
        // What it carried is lost to the console's road, as in a gap.
        CountGap(Road::kConsole);
        if (!g_broken_traced.exchange(true))
            Trace("console: a broken SysEx message came; its buffer is used again");
    } else if (header->dwBytesRecorded == 0) {
        // Handed back empty by a reset at close: it leaves the pool.
        midi::CheckMidiResult("Inproc: midiInUnPrepareHeader: ",
                              driver.InUnprepareHeader(port, header));
        return;
    }
    // Never trust the count beyond the buffer it describes.
    const std::size_t length = std::min(header->dwBytesRecorded, header->dwBufferLength);
    if (!broken && header->lpData != nullptr) {
        const auto set = ParseMscSet(reinterpret_cast<const std::uint8_t*>(header->lpData), length);
        if (set) ConsoleSet(*set, g_console_clock.Arrival(stamp, TickCount()));
    }
    header->dwBytesRecorded = 0;
    std::atomic_ref<std::uint32_t>(header->dwFlags).store(0);
    if (midi::CheckMidiResult("Inproc: midiInPrepareHeader: ",
                              driver.InPrepareHeader(port, header)) == 0) {
        midi::CheckMidiResult("Inproc: midiInAddBuffer", driver.InAddBuffer(port, header));
    }
}

}  // namespace

void MidiInProc(midi::MidiHandle port, std::uint32_t message, std::uintptr_t /*instance*/,
                std::uintptr_t param1, std::uintptr_t param2) {
    // A handle of 0 is a port not stored yet; it must not pass for one that is not open.
    if (port == 0) return;
    if (port == midi::SurfaceIn.load()) {
        if (message == midi::kMimData) SurfaceShort(static_cast<std::uint32_t>(param1));
        // Parts of a move lost: what follows must not complete the one before the gap.
        if (message == midi::kMimGap) {
            CountGap(Road::kSurface);
            if (g_nrpn.state != 0) {
                // A move begun: its rest is lost, and it counts as a move lost to the gap.
                CountReceived(Road::kSurface);
                CountDropped(Road::kSurface, Drop::kGap);
            }
            g_nrpn = NrpnMachine{};
        }
        return;
    }
    if (port == midi::ConsoleMidiIn.load()) {
        if (message == midi::kMimData) {
            const auto packed = static_cast<std::uint32_t>(param1);
            const std::uint32_t kind = packed & 0xF0;
            if ((packed & 0xFF) < 0xF0 && (kind == 0x80 || kind == 0x90)) PostForward(packed);
        } else if (message == midi::kMimLongData || message == midi::kMimLongError) {
            ConsoleLong(port, reinterpret_cast<midi::MidiHeader*>(param1),
                        static_cast<std::uint32_t>(param2), message == midi::kMimLongError);
        } else if (message == midi::kMimGap) {
            CountGap(Road::kConsole);
        }
    }
}

bool ConsoleMscIn(const std::uint8_t* sysex, std::size_t length, std::uint32_t arrived) {
    const auto set = ParseMscSet(sysex, length);
    if (set) ConsoleSet(*set, arrived);
    return set.has_value();
}

void ResetMidiInState() {
    g_nrpn = NrpnMachine{};
    g_console_clock = ArrivalClock{};
    g_no_fader_traced.reset();
    g_broken_traced = false;
}

int CurrentNrpnState() {
    return g_nrpn.state;
}

}  // namespace surfmix
