// Arbitrary driver notifications on both input ports, handled by the real input callback and the
// real dispatcher: whatever arrives, every byte handed to a driver is valid MIDI, the NRPN
// sequence stays in its four states, every SysEx buffer goes back to the device or leaves the
// pool, and a complete MSC SET lands in the store. Out-of-range indexes into the shared tables
// abort through the library's checked subscripts.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/state.h"
#include "fuzz_check.h"
#include "midi/device.h"
#include "midi/ports.h"
#include "translate/dispatcher.h"
#include "translate/event_queue.h"
#include "translate/midi_in.h"

namespace surfmix {
namespace {

// The four values differ from each other and from zero, so the driver can tell from the handle
// alone which port a call was meant for, and Deliver can use zero as a handle that is no port.
constexpr midi::MidiHandle kSurfaceIn = 0x11;
constexpr midi::MidiHandle kSurfaceOut = 0x12;
constexpr midi::MidiHandle kConsoleIn = 0x21;
constexpr midi::MidiHandle kConsoleOut = 0x22;

using fuzz::Check;

// Synchronous driver: long messages finish at once, buffer calls are logged for the recycling
// check, every output is checked as it is handed over.
class CheckingDriver : public midi::MidiDriver {
  public:
    // Input buffer calls by name, in the order made. ConsoleSysEx empties the list before it runs
    // the callback and compares it afterwards.
    std::vector<std::string> buffer_calls;
    // Makes InPrepareHeader report a lack of memory; ConsoleSysEx draws it anew for each buffer.
    bool fail_buffers = false;

    unsigned InCount() override { return 2; }
    unsigned OutCount() override { return 2; }
    std::string InName(int) override { return "in"; }
    std::string OutName(int) override { return "out"; }
    // Succeeds without writing a handle: the entry point assigns the port handles itself.
    midi::MidiResult InOpen(midi::MidiHandle*, int, midi::MidiInCallback, std::uintptr_t) override {
        return midi::kNoError;
    }
    midi::MidiResult InStart(midi::MidiHandle) override { return midi::kNoError; }
    midi::MidiResult InStop(midi::MidiHandle) override { return midi::kNoError; }
    midi::MidiResult InReset(midi::MidiHandle) override { return midi::kNoError; }
    midi::MidiResult InClose(midi::MidiHandle) override { return midi::kNoError; }
    midi::MidiResult InPrepareHeader(midi::MidiHandle port, midi::MidiHeader*) override {
        Check(port == kConsoleIn, "buffer prepared on another port");
        // Logged before the result is chosen, so a failed prepare still shows up in the list.
        buffer_calls.push_back("prepare");
        return fail_buffers ? midi::kErrorNoMem : midi::kNoError;
    }
    midi::MidiResult InAddBuffer(midi::MidiHandle port, midi::MidiHeader*) override {
        Check(port == kConsoleIn, "buffer added on another port");
        buffer_calls.push_back("add");
        return midi::kNoError;
    }
    midi::MidiResult InUnprepareHeader(midi::MidiHandle port, midi::MidiHeader*) override {
        Check(port == kConsoleIn, "buffer released on another port");
        buffer_calls.push_back("unprepare");
        return midi::kNoError;
    }
    midi::MidiResult OutOpen(midi::MidiHandle*, int) override { return midi::kNoError; }
    midi::MidiResult OutClose(midi::MidiHandle) override { return midi::kNoError; }

    midi::MidiResult OutShortMsg(midi::MidiHandle port, std::uint32_t message) override {
        Check(port == kSurfaceOut || port == kConsoleOut, "short message to an unknown port");
        // The status sits in the lowest byte and the data bytes above it: B0 63 05 arrives as
        // 0x0563B0.
        const std::uint8_t status = message & 0xFF;
        Check(status >= 0x80 && status < 0xF0, "short message without a channel status");
        Check((message >> 24) == 0, "short message with bits above the third byte");
        // Only the data bytes that belong to the status are tested. With a length of 2 the loop
        // looks at bits 8 to 15 and leaves the third byte alone.
        const std::size_t length = midi::ShortMessageLength(status);
        for (std::size_t i = 1; i < length; ++i) {
            Check(((message >> (8 * i)) & 0x80) == 0, "short message data byte >= 0x80");
        }
        return midi::kNoError;
    }
    midi::MidiResult OutPrepareHeader(midi::MidiHandle, midi::MidiHeader*) override {
        return midi::kNoError;
    }
    midi::MidiResult OutLongMsg(midi::MidiHandle port, midi::MidiHeader* header) override {
        Check(port == kConsoleOut, "long message to the surface");
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(header->lpData);
        const std::uint32_t n = header->dwBufferLength;
        // The length test comes first and short-circuits, so a length of 0 never reaches bytes[n -
        // 1], where the index would wrap.
        Check(n >= 2 && bytes[0] == 0xF0 && bytes[n - 1] == 0xF7, "SysEx not framed by F0..F7");
        for (std::uint32_t i = 1; i + 1 < n; ++i) {
            Check(bytes[i] < 0x80, "SysEx data byte >= 0x80");
        }
        // No device finishes the message later, so the done flag has to be set before returning
        // for a caller that looks for it.
        midi::UpdateHeaderFlags(header, midi::kHeaderDone, 0);
        return midi::kNoError;
    }
    midi::MidiResult OutUnprepareHeader(midi::MidiHandle, midi::MidiHeader*) override {
        return midi::kNoError;
    }
    std::string ErrorText(midi::MidiResult) override { return "error"; }
};

CheckingDriver g_driver;
// The only clock the code under test sees through FuzzTicks. It moves just when Deliver adds to
// it, which keeps a run repeatable.
std::uint32_t g_ticks = 0;
std::uint32_t FuzzTicks() {
    return g_ticks;
}
std::uint8_t AcceptCommand(const std::string&, std::int32_t) {
    return 1;
}

// The fuzzer calls the entry point many times in one process, so the hooks are installed on the
// first call only; state that changes per input is reset in the entry point.
void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    midi::SetDriver(&g_driver);
    SetTickSource(&FuzzTicks);
    SetConsoleCommandSender(&AcceptCommand);
}

// Drains the queue on the fuzzer's own thread, checking each event's ranges before the dispatcher
// sees it. The lock is recursive, so code reached from HandleEvent may take it again on this
// thread.
void HandleQueued() {
    std::lock_guard<std::recursive_mutex> hold(QueueLock);
    while (!EventQueue.empty()) {
        const ControlEvent& e = EventQueue.front();
        // 16383 is 127 * 128 + 127, the largest level two 7-bit bytes can carry.
        Check(e.MscValue >= 0 && e.MscValue <= 16383, "fader level outside 14 bits");
        Check(e.FeedbackRequested == 0 || (e.FeedbackFader >= 0 && e.FeedbackFader < 30),
              "feedback for no surface fader");
        Check(e.FeedbackValue >= 0 && e.FeedbackValue <= 16383, "console level outside 14 bits");
        HandleEvent(e);
        // Popped only after handling, because e refers to the element in the queue and would
        // dangle otherwise.
        EventQueue.pop_front();
    }
    // Reset with the queue empty and the lock still held.
    QueueSignal.Reset();
}

// What a complete MSC SET must leave in the store, read independently of the parser.
bool CompleteSet(const std::vector<std::uint8_t>& b, std::size_t n, int* control, int* value) {
    // The length is tested first, so the indexes up to 10 are valid; control and value are written
    // only on success. For F0 7F 7F 02 01 06 10 20 03 00 F7, b[6] is 16 and b[7] is 32, giving
    // control 31 * 30 + 16 = 946 and value 0 * 128 + 3 = 3.
    if (n < 11 || b[0] != 0xF0 || b[1] != 0x7F || b[5] != 0x06 || b[n - 1] != 0xF7) return false;
    // Executor 1..30 of a page 1..127.
    if (b[6] >= 30 || b[7] == 0 || b[7] >= 0x80) return false;
    *control = (b[7] - 1) * 30 + b[6];
    // The value follows the control bytes; whatever comes after it (a fade time) is not read.
    *value = (b[9] & 0x7F) * 128 + (b[8] & 0x7F);
    return true;
}

// Hands one filled buffer to the input callback, then checks what became of the buffer and of the
// level in it. The expectation is worked out beforehand, since the callback clears the header.
void ConsoleSysEx(FuzzedDataProvider& in) {
    // A buffer as the port queues it: 128 bytes, of which the driver recorded some.
    struct Block {
        // Lives on the stack, which works because the driver's InAddBuffer keeps no pointer to the
        // header. The braces zero the data bytes that the input does not fill.
        midi::MidiHeader header;
        char data[midi::kSysExBufferSize];
    } block{};
    const std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(
        in.ConsumeIntegralInRange<std::size_t>(0, midi::kSysExBufferSize));
    std::copy(bytes.begin(), bytes.end(), block.data);
    block.header.lpData = block.data;
    block.header.dwBufferLength = midi::kSysExBufferSize;
    // A misbehaving driver may claim more than the buffer holds.
    block.header.dwBytesRecorded = in.ConsumeBool() ? static_cast<std::uint32_t>(bytes.size())
                                                    : in.ConsumeIntegral<std::uint8_t>();
    // The flags of a buffer the device has just filled; they must be gone once it is recycled.
    block.header.dwFlags = midi::kHeaderDone | midi::kHeaderPrepared;
    const std::uint32_t recorded = block.header.dwBytesRecorded;
    // Fails the prepare for about one buffer in sixteen.
    g_driver.fail_buffers = in.ConsumeIntegralInRange(0, 15) == 0;

    int control = 0, value = 0;
    std::vector<std::uint8_t> seen(block.data, block.data + midi::kSysExBufferSize);
    // A claim beyond the buffer counts as a full buffer, so CompleteSet looks for F7 at the last
    // byte that really exists.
    const std::size_t n = std::min<std::size_t>(recorded, midi::kSysExBufferSize);
    const bool complete = CompleteSet(seen, n, &control, &value);

    g_driver.buffer_calls.clear();
    MidiInProc(kConsoleIn, midi::kMimLongData, 0, reinterpret_cast<std::uintptr_t>(&block.header),
               0);

    const auto& calls = g_driver.buffer_calls;
    if (recorded == 0) {
        // A buffer returned with nothing recorded must be released and not queued again, so a
        // prepare or add here is an error.
        Check(calls == std::vector<std::string>{"unprepare"}, "empty buffer not released");
    } else {
        // Holds for a failed prepare too. The driver's InPrepareHeader sets no flags, so the zeros
        // left by the clearing are still visible.
        Check(block.header.dwBytesRecorded == 0 && block.header.dwFlags == 0,
              "recycled buffer not cleared");
        // After a failed prepare the buffer must not be added, so the list stops at one call.
        const std::vector<std::string> back = g_driver.fail_buffers
                                                  ? std::vector<std::string>{"prepare"}
                                                  : std::vector<std::string>{"prepare", "add"};
        Check(calls == back, "used buffer not given back");
    }
    if (complete && recorded != 0) {
        // Read before HandleQueued runs, so the callback itself must have stored the level.
        Check(Load(FaderStore[control]) == value, "complete SET not stored");
    }
}

// Draws one step from the input. Repeated case labels set the weights: of eight draws, three go to
// the surface and two to console SysEx.
void Deliver(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0:
        case 1:
        case 2:  // the surface, mostly control changes
            if (in.ConsumeBool()) {
                const std::uint8_t status = 0xB0 | in.ConsumeIntegralInRange(0, 15);
                // 99, 98, 6 and 38 make up an NRPN fader move; the other controllers interrupt the
                // sequence. The values are drawn independently, so the four also come out of order
                // or repeated.
                const std::uint32_t controller = in.PickValueInArray({99, 98, 6, 38, 7, 64, 127});
                const std::uint32_t value = in.ConsumeIntegral<std::uint8_t>() & 0x7F;
                MidiInProc(kSurfaceIn, midi::kMimData, 0, status | controller << 8 | value << 16,
                           0);
            } else {
                // All 32 bits are arbitrary, so the message may lack a status byte or have bits
                // above the third byte.
                MidiInProc(kSurfaceIn, midi::kMimData, 0, in.ConsumeIntegral<std::uint32_t>(), 0);
            }
            break;
        case 3:  // console short messages
            MidiInProc(kConsoleIn, midi::kMimData, 0, in.ConsumeIntegral<std::uint32_t>(), 0);
            break;
        case 4:
        case 5:
            ConsoleSysEx(in);
            break;
        case 6: {  // other notifications, and input on a handle that is not (yet) a port
            const std::uint32_t kind =
                in.PickValueInArray({midi::kMimOpen, midi::kMimClose, midi::kMimError,
                                     midi::kMimLongError, midi::kMimData, 0u});
            const midi::MidiHandle port =
                in.PickValueInArray({kSurfaceIn, kConsoleIn, midi::MidiHandle{0}, kSurfaceOut});
            // For the console port, notifications other than short data get a zero parameter
            // instead of a random number, which could be taken for a header's address. Long data
            // is not among the kinds, as only ConsoleSysEx builds a real header.
            if (kind == midi::kMimData || port == kSurfaceIn || port == 0 || port == kSurfaceOut) {
                MidiInProc(port, kind, 0, in.ConsumeIntegral<std::uint32_t>(), 0);
            } else {
                MidiInProc(port, kind, 0, 0, 0);  // no header comes with these
            }
            break;
        }
        default:  // time passes, or the console changes page
            if (in.ConsumeBool()) {
                g_ticks += in.ConsumeIntegralInRange<std::uint32_t>(0, 400);
            } else {
                // The page may be negative or far above the last one. It waits in the queue until
                // HandleQueued, and the entry point's loop checks that the current page stayed in
                // range.
                PostEvent([&](ControlEvent& e) { e.NewPage = in.ConsumeIntegral<std::int16_t>(); });
            }
            break;
    }
}

}  // namespace
}  // namespace surfmix

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace surfmix;
    Setup();
    // These globals outlive a call, so they are reset for each input; otherwise a finding would
    // depend on the inputs run before it.
    ResetSharedState();
    ResetEventQueue();
    ResetMidiInState();
    ResetDispatcherState();
    SetConsoleCommandSender(&AcceptCommand);
    midi::SurfaceIn = kSurfaceIn;
    midi::SurfaceOut = kSurfaceOut;
    midi::ConsoleMidiIn = kConsoleIn;
    midi::ConsoleMidiOut = kConsoleOut;
    midi::MscPrefix = {0xF0, 0x7F, 0x7F, 0x02, 0x01};
    midi::MscOutHeader = {};
    midi::MscOutHeader.lpData = midi::MscOutBuffer.data();
    midi::MscOutHeader.dwBufferLength = midi::kMscOutBufferSize;

    FuzzedDataProvider in(data, size);
    g_ticks = in.ConsumeIntegral<std::uint32_t>();  // wrap-around included
    Store(CurrentPage, in.ConsumeIntegralInRange(1, kLastPage));
    // One bit for each setting: a value of 5 turns on settings 0 and 2. The shift is defined only
    // below 32, so the number of settings must not exceed 32.
    const std::uint32_t fixed = in.ConsumeIntegral<std::uint32_t>();
    for (int n = 0; n < kFixedSettingCount; ++n)
        Store(FixFlags[n], (fixed >> n) & 1);

    // Ends because Deliver's first draw uses up at least one byte.
    while (in.remaining_bytes() > 0) {
        Deliver(in);
        const int state = CurrentNrpnState();
        Check(state >= 0 && state <= 3, "NRPN state outside 0..3");
        Check(Load(CurrentPage) >= 1 && Load(CurrentPage) <= kLastPage, "page outside 1..999");
        // Draining only on some turns lets events pile up over several deliveries.
        if (in.ConsumeBool()) HandleQueued();
    }
    // Events still waiting when the input runs out are checked and handled as well.
    HandleQueued();
    return 0;
}
