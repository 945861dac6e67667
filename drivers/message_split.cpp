#include "drivers/message_split.h"

#include "midi/device.h"

namespace surfmix::midi {

Piece NextPiece(const std::uint8_t* data, std::size_t n, std::size_t from, bool sysex_open) {
    auto data_run = [&](std::size_t j) {  // first index at or after j that is not a data byte
        while (j < n && data[j] < 0x80)
            ++j;
        return j;
    };
    const std::uint8_t b = data[from];
    if (b >= 0xF8) return {PieceKind::Message, from, 1};
    if (sysex_open && (b < 0x80 || b == 0xF7)) {
        const std::size_t j = data_run(from);
        if (j < n && data[j] == 0xF7) return {PieceKind::SysExEnd, from, j + 1 - from};
        return {PieceKind::SysExMore, from, j - from};
    }
    if (b == 0xF0) {
        const std::size_t j = data_run(from + 1);
        if (j < n && data[j] == 0xF7) return {PieceKind::Message, from, j + 1 - from};
        return {PieceKind::SysExStart, from, j - from};
    }
    if (b < 0x80) return {PieceKind::Stray, from, data_run(from) - from};
    if (b == 0xF7) return {PieceKind::Stray, from, 1};
    // A short message, cut short where a status byte comes early (delivered as far as it goes).
    const std::size_t want = ShortMessageLength(b);
    std::size_t j = from + 1;
    while (j < n && j - from < want && data[j] < 0x80)
        ++j;
    return {PieceKind::Message, from, j - from};
}

}  // namespace surfmix::midi
