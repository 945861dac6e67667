#include "translate/encoders.h"

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstring>
#include <string>

#include "core/counts.h"
#include "core/state.h"
#include "core/trace.h"

#include "midi/device.h"
#include "midi/ports.h"

namespace surfmix {
namespace {

constexpr std::uint8_t kCoarseStatus = 0xBF;  // control change, channel 16
constexpr std::uint8_t kNrpnStatus = 0xB9;    // control change, channel 10

// The status goes in the lowest byte, then the two data bytes: 0xBF, 7, 127 becomes 0x7F07BF.
std::uint32_t Pack(std::uint32_t status, std::uint32_t d1, std::uint32_t d2) {
    return (status & 0xFF) | ((d1 & 0xFF) << 8) | ((d2 & 0xFF) << 16);
}

// The driver still owns MscOutHeader and MscOutBuffer because a long message did not finish in
// time. Dispatcher thread only.
bool g_header_busy = false;

// Pages whose moves were found unreachable and said so: one trace line a page, not one a move.
// Dispatcher thread only.
std::bitset<kLastPage + 1> g_unreachable_traced;

void TraceUnreachablePage(int page) {
    // The range test must come before test(), which throws for a page outside the bitset.
    if (page <= kLastMscPage || page > kLastPage || g_unreachable_traced.test(page)) return;
    g_unreachable_traced.set(page);
    Trace("MSC: page " + std::to_string(page) + " has no MSC SET address (pages 1.." +
          std::to_string(kLastMscPage) + "): its fader moves are not sent to the console");
}

// What the driver made of one send: the cause it noted, else a failure it returned.
std::optional<Drop> SendOutcome(midi::MidiResult result) {
    if (auto noted = TakeSendDrop()) return noted;
    if (result != midi::kNoError) return Drop::kFailedSend;
    return std::nullopt;
}

void CountOutcome(Road road, std::optional<Drop> dropped) {
    if (dropped) {
        CountDropped(road, *dropped);
    } else {
        CountSent(road);
    }
}

std::atomic<MscNetworkSender> g_network_sender{nullptr};
// Notes to a console reached over the network only: said once a run. Dispatcher thread only.
bool g_notes_unsent_traced = false;

// The driver sets this flag while this thread runs, hence the atomic read on a plain field.
bool HeaderDone() {
    std::atomic_ref<std::uint32_t> flags(midi::MscOutHeader.dwFlags);
    return (flags.load(std::memory_order_acquire) & midi::kHeaderDone) != 0;
}

}  // namespace

// Linear with the fraction cut off: raw 600 with low 100, high 1100, span 1000 gives 500 * 16383 /
// 1000 = 8191. The end checks come before the span check, so a raw above high gives full level
// even with a zero span.
int ScaleFaderLevel(int raw, int low, int high, int span) {
    if (raw < low) return 0;
    if (raw > high) return 16383;
    if (span <= 0) return 0;
    return static_cast<int>(static_cast<long long>(raw - low) * 16383 / span);
}

// Channels count from 1: channel 1 gives 0x90, channel 16 gives 0x9F. A note of 128 keeps its top
// bit here and is then refused by ShortMessageValid.
std::uint32_t PackShortMessage(int note, int velocity, int channel) {
    return Pack(static_cast<std::uint32_t>(0x8F + channel), static_cast<std::uint32_t>(note),
                static_cast<std::uint32_t>(velocity));
}

bool ShortMessageValid(std::uint32_t message) {
    // Channel messages only: system messages have no place in a packed short message here.
    const std::uint32_t status = message & 0xFF;
    if (status < 0x80 || status >= 0xF0) return false;
    return ((message >> 8) & 0x80) == 0 && ((message >> 16) & 0x80) == 0;
}

std::uint32_t EncodeCoarse(int controller, int level) {
    return Pack(kCoarseStatus, static_cast<std::uint32_t>(controller) & 0x7F,
                static_cast<std::uint32_t>(level >> 7) & 0x7F);
}

std::optional<std::array<std::uint32_t, 4>> EncodeSurfaceNrpn(int fader, int level) {
    if (fader < 0 || fader > 127 || level < 0 || level > 16383) return std::nullopt;
    const auto f = static_cast<std::uint32_t>(fader);
    const auto l = static_cast<std::uint32_t>(level);
    // The order matters: 99 and 98 select the parameter that 6 and 38 then write. Level 10000 is
    // sent as 78 and 16, since 78 * 128 + 16 = 10000.
    return std::array<std::uint32_t, 4>{Pack(kNrpnStatus, 99, 0), Pack(kNrpnStatus, 98, f),
                                        Pack(kNrpnStatus, 6, l >> 7),
                                        Pack(kNrpnStatus, 38, l & 0x7F)};
}

std::optional<std::array<std::uint8_t, kMscSetLength>> EncodeMscSet(int page, int fader, int level,
                                                                    std::uint8_t device_id,
                                                                    std::uint8_t command_format) {
    if (fader < 1 || fader > 128 || page < 1 || page > kLastMscPage) return std::nullopt;
    // The low 7 bits of the level go first, the reverse of the NRPN order: 10000 becomes 16, 78.
    // The level is masked, not range-checked.
    return std::array<std::uint8_t, kMscSetLength>{0xF0,
                                                   0x7F,
                                                   device_id,
                                                   0x02,
                                                   command_format,
                                                   0x06,
                                                   static_cast<std::uint8_t>(fader - 1),
                                                   static_cast<std::uint8_t>(page),
                                                   static_cast<std::uint8_t>(level & 0x7F),
                                                   static_cast<std::uint8_t>((level >> 7) & 0x7F),
                                                   0xF7};
}

int MA_Send_MIDI(std::uint32_t message) {
    if (!ShortMessageValid(message)) return 0;
    if (g_network_sender.load() != nullptr) {
        if (!g_notes_unsent_traced) {
            g_notes_unsent_traced = true;
            Trace(
                "MSC over Ethernet: buttons and encoders are not sent to the console: its notes "
                "need a MIDI output, and MSC_OUT_DEV is the network");
        }
        return 0;
    }
    midi::CheckMidiResult("MA_Send_MIDI",
                          midi::Driver().OutShortMsg(midi::ConsoleMidiOut.load(), message));
    return 0;
}

int BCF_Send_MIDI(int controller, int level) {
    return midi::CheckMidiResult(
        "BCF_Send_MIDI",
        midi::Driver().OutShortMsg(midi::SurfaceOut.load(), EncodeCoarse(controller, level)));
}

void SendSurfaceNrpn(int fader, int level) {
    auto messages = EncodeSurfaceNrpn(fader, level);
    if (!messages) return CountDropped(Road::kMotor, Drop::kFailedSend);
    const midi::MidiHandle out = midi::SurfaceOut.load();
    if (out == 0) return CountDropped(Road::kMotor, Drop::kNoPort);
    (void)TakeSendDrop();  // a cause left by a send nobody counts (a coarse message)
    // The level reaches the motor only when all four do: the first part lost tells why not.
    std::optional<Drop> dropped;
    for (std::uint32_t m : *messages) {
        const auto outcome = SendOutcome(midi::Driver().OutShortMsg(out, m));
        if (!dropped) dropped = outcome;
    }
    CountOutcome(Road::kMotor, dropped);
}

void SendMscSet(std::int16_t page, std::int16_t fader, std::int16_t level) {
    using namespace midi;
    if (MscNetworkSender network = g_network_sender.load()) {
        if (fader < 1) return CountDropped(Road::kSurface, Drop::kFailedSend);
        const auto bytes = EncodeMscSet(page, fader, level, MscPrefix[2], MscPrefix[4]);
        if (!bytes) {
            if (page <= kLastMscPage) return CountDropped(Road::kSurface, Drop::kFailedSend);
            TraceUnreachablePage(page);
            return CountDropped(Road::kSurface, Drop::kPagePast127);
        }
        // One datagram, no header to wait for: the network is no slow cable. The sender notes
        // a datagram it could not send, as a driver notes a send it dropped.
        (void)TakeSendDrop();
        network(bytes->data(), bytes->size());
        return CountOutcome(Road::kSurface, SendOutcome(kNoError));
    }
    const MidiHandle out = ConsoleMidiOut.load();
    if (out == 0) return CountDropped(Road::kSurface, Drop::kNoPort);
    if (fader < 1) return CountDropped(Road::kSurface, Drop::kFailedSend);
    auto bytes = EncodeMscSet(page, fader, level, MscPrefix[2], MscPrefix[4]);
    if (!bytes) {
        if (page <= kLastMscPage) return CountDropped(Road::kSurface, Drop::kFailedSend);
        TraceUnreachablePage(page);
        return CountDropped(Road::kSurface, Drop::kPagePast127);
    }
    MidiDriver& driver = Driver();

    if (g_header_busy) {
        // One more look, no second wait: a dead device must not stall every fader move.
        if (!HeaderDone()) return CountDropped(Road::kSurface, Drop::kFailedSend);
        CheckMidiResult("midiOutUnprepareHeader", driver.OutUnprepareHeader(out, &MscOutHeader));
        g_header_busy = false;
    }

    std::memcpy(MscOutBuffer.data(), bytes->data(), bytes->size());
    MscOutHeader.lpData = MscOutBuffer.data();
    MscOutHeader.dwBufferLength = kMscSetLength;
    MscOutHeader.dwBytesRecorded = kMscSetLength;
    // The done flag of the previous message must not pass for this one's.
    std::atomic_ref<std::uint32_t>(MscOutHeader.dwFlags)
        .fetch_and(~kHeaderDone, std::memory_order_relaxed);

    CheckMidiResult("midiOutPrepareHeader", driver.OutPrepareHeader(out, &MscOutHeader));
    (void)TakeSendDrop();  // a cause left by a send nobody counts (a note)
    const MidiResult sent = driver.OutLongMsg(out, &MscOutHeader);
    CountOutcome(Road::kSurface, SendOutcome(sent));
    if (CheckMidiResult("midiOutLongMsg", sent) == 0 &&
        !driver.OutWaitDone(out, &MscOutHeader, std::chrono::milliseconds(kLongMessageWaitMs))) {
        // Still the driver's (sent, on a slow line): leave header and bytes alone until it sets
        // the done flag.
        g_header_busy = true;
        return;
    }
    CheckMidiResult("midiOutUnprepareHeader", driver.OutUnprepareHeader(out, &MscOutHeader));
}

void SetMscNetworkSender(MscNetworkSender sender) {
    g_network_sender.store(sender);
}

void ResetMscSender() {
    g_header_busy = false;
    g_network_sender.store(nullptr);
    g_notes_unsent_traced = false;
    g_unreachable_traced.reset();
}

}  // namespace surfmix
