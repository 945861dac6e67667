// The decisions of the input callback as pure functions and small state machines, so that they
// can be checked by tables without ports, threads or shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace surfmix {

// Fader moves arrive as NRPN: 99 (any value), 98 = fader, 6 = MSB, 38 = LSB. One machine serves
// channels 1..15 together; a controller met out of turn is ignored, and 99 always restarts.
struct NrpnMachine {
    struct Move {
        int fader = 0;  // 0-based surface fader
        int raw = 0;    // 14-bit level 0..16383
    };

    int state = 0;
    int fader = 0;
    int msb = 0;

    // Feeds one control change (data bytes already known to be below 0x80).
    std::optional<Move> Feed(int controller, int value);
};

inline constexpr int kEncoderNone = 0;
inline constexpr int kEncoderUp = 1;
inline constexpr int kEncoderDown = 2;

// One channel-16 encoder message against the last value of its controller and the direction
// last seen on any encoder.
struct EncoderStep {
    int note = -1;  // note to send, -1 for none
    int last = 0;   // new last value of the controller
    int direction = kEncoderNone;
};
EncoderStep DecideEncoderStep(int controller, int value, int last, int direction);

// An MSC SET as the console sends it, aimed at an executor of the surface's pages.
struct MscSetIn {
    int control = 0;  // executor index (page - 1) * 30 + executor - 1, pages 1..127
    int value = 0;    // (MSB & 0x7F) * 128 + (LSB & 0x7F), 0..16383
};
// Reads an MSC SET from the `length` recorded bytes: the first control byte is the executor on
// a page (0 = executor 1), the second the page, then the value (LSB, MSB), then the optional
// fade time (hours, minutes, seconds, frames, fractional frames), which is not read. Empty for
// anything else: not F0 7F, not SET, too short to hold two control bytes, two value bytes and
// the end, no closing F7, an executor above 30 of a page (no surface fader shows it) or a page
// byte of 0 or above 0x7F.
std::optional<MscSetIn> ParseMscSet(const std::uint8_t* data, std::size_t length);

// When a console message arrived, in ticks, from the driver's stamp (ms since the input port
// started) and the tick it is handled at: a message handled late, queued behind a busy
// dispatcher, keeps the time it came. The clocks' offset is the smallest (tick - stamp) seen
// since the port's clock started, which a stamp going back restarts. A stamp of 0 tells nothing
// (a driver without stamps, or the port's first millisecond): the tick handled at counts.
struct ArrivalClock {
    bool known = false;
    std::uint32_t offset = 0;
    std::uint32_t last_stamp = 0;

    std::uint32_t Arrival(std::uint32_t stamp, std::uint32_t now);
};

// Surface faders 0..14 that are fixed, bit n for fader n: each works executor 1.(n + 1) on every
// page. Faders 15..29 are never fixed.
using FixedFaders = std::uint16_t;

// The executor index that surface fader `fader` (0..29) shows on `page`: page 1's for a fixed
// fader, the page's own otherwise.
long ExecutorOnFader(int fader, int page, FixedFaders fixed);

// The surface fader that shows executor `control` on `page`, or empty when no fader shows it: a
// console level reaches a fader only when that fader shows its executor, so with fader n fixed
// executor 1.(n + 1) reaches it on every page and p.(n + 1) of any other page p reaches none.
std::optional<int> FeedbackTarget(int control, int page, FixedFaders fixed);

// FixFlags[0..14] as they stand now (the checkboxes; flags 15..29 of the settings file fix
// nothing).
FixedFaders FixedFadersNow();

}  // namespace surfmix
