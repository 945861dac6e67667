#include "translate/input_logic.h"

#include "core/state.h"

namespace surfmix {

std::optional<NrpnMachine::Move> NrpnMachine::Feed(int controller, int value) {
    // One step per message at most: each test sees the state as it was on arrival.
    switch (controller) {
        case 99:
            state = 1;
            break;
        case 98:
            if (state == 1) {
                fader = value;
                state = 2;
            }
            break;
        case 6:
            if (state == 2) {
                msb = value;
                state = 3;
            }
            break;
        case 38:
            if (state == 3) {
                state = 0;
                return Move{fader, (msb << 7) + (value & 0x7F)};
            }
            break;
        default:
            break;
    }
    return std::nullopt;
}

EncoderStep DecideEncoderStep(int controller, int value, int last, int direction) {
    EncoderStep step{-1, last, direction};
    if (value > last) {
        step.direction = kEncoderUp;
        step.last = value;
    } else if (value < last) {
        step.direction = kEncoderDown;
        step.last = value;
    }
    if (step.direction == kEncoderUp) step.note = 2 * controller;
    if (step.direction == kEncoderDown) step.note = 2 * controller + 1;
    return step;
}

std::optional<MscSetIn> ParseMscSet(const std::uint8_t* data, std::size_t length) {
    // Two control bytes, two value bytes and the end: nothing shorter holds them apart.
    if (data == nullptr || length < 11) return std::nullopt;
    if (data[0] != 0xF0 || data[1] != 0x7F || data[5] != 0x06) return std::nullopt;
    if (data[length - 1] != 0xF7) return std::nullopt;
    const int executor = data[6];
    const int page = data[7];
    if (executor >= kFadersPerPage || page < 1 || page >= 0x80) return std::nullopt;
    // The value follows the control bytes; a fade time may follow it before the end.
    const int lsb = data[8];
    // Masked like the LSB: a byte with its top bit set is no data byte, and taken whole it would
    // give a level past 16383 that the surface's coarse message wraps to a low position.
    const int msb = data[9] & 0x7F;
    return MscSetIn{(page - 1) * kFadersPerPage + executor, msb * 128 + (lsb & 0x7F)};
}

std::uint32_t ArrivalClock::Arrival(std::uint32_t stamp, std::uint32_t now) {
    if (stamp == 0) return now;
    const std::uint32_t offset_now = now - stamp;
    // Differences modulo 2^32: a smaller offset is one the other is ahead of.
    if (!known || stamp < last_stamp || static_cast<std::int32_t>(offset_now - offset) < 0) {
        offset = offset_now;
        known = true;
    }
    last_stamp = stamp;
    return stamp + offset;
}

long ExecutorOnFader(int fader, int page, FixedFaders fixed) {
    const bool is_fixed = fader >= 0 && fader < kFixableExecutors && ((fixed >> fader) & 1) != 0;
    return fader + static_cast<long>((is_fixed ? 1 : page) - 1) * kFadersPerPage;
}

std::optional<int> FeedbackTarget(int control, int page, FixedFaders fixed) {
    // Only two faders can show it: its own number on page 1 (fixed) or on this page (paged).
    for (const long fader :
         {static_cast<long>(control), control - static_cast<long>(page - 1) * kFadersPerPage}) {
        if (fader < 0 || fader >= kFadersPerPage) continue;
        const int f = static_cast<int>(fader);
        if (ExecutorOnFader(f, page, fixed) == control) return f;
    }
    return std::nullopt;
}

FixedFaders FixedFadersNow() {
    FixedFaders fixed = 0;
    for (int fader = 0; fader < kFixableExecutors; ++fader) {
        if (Load(FixFlags[fader]) != 0) fixed = static_cast<FixedFaders>(fixed | (1u << fader));
    }
    return fixed;
}

}  // namespace surfmix
