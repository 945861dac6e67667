// Received MIDI cut into the complete messages the core is handed, for every input whose bytes
// pass through us (JACK events, the messages of the ALSA sequencer layer).
//
// A SysEx runs from F0 to F7 and may arrive in several pieces. Real-time bytes (F8..FF) may come
// in the middle of it: they stand alone and leave it open. Any other status byte ends it
// unfinished (the MIDI rule): a surface that sends F0 01 02 and never F7 must not make every
// later message disappear into an endless SysEx. An unfinished SysEx is dropped: the core acts
// only on a whole one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace surfmix::midi {

enum class PieceKind {
    Message,     // a whole message: short, real-time, or a SysEx from F0 to F7
    SysExStart,  // F0 and data bytes, unfinished in this piece
    SysExMore,   // data bytes of an open SysEx
    SysExEnd,    // data bytes of an open SysEx up to and with its F7
    Stray,       // data bytes or an F7 outside a SysEx: nothing to deliver
};

struct Piece {
    PieceKind kind = PieceKind::Stray;
    std::size_t begin = 0;
    std::size_t length = 0;
};

// The piece of data[from..n) that starts at `from`, given whether a SysEx is open before it.
// Every piece but a real-time message ends an open SysEx that it does not continue. Pure.
Piece NextPiece(const std::uint8_t* data, std::size_t n, std::size_t from, bool sysex_open);

// Applies the rule across the pieces of one input, in order. Delivery thread only.
class MessageSplitter {
  public:
    // A SysEx longer than this is dropped rather than held without bound.
    static constexpr std::size_t kMaxSysEx = 65536;

    // Hands each message completed by this piece to emit(const std::uint8_t*, std::size_t).
    template <typename Emit>
    void Feed(const std::uint8_t* data, std::size_t n, Emit&& emit);
    // Forgets an open SysEx (a port started again).
    void Reset() {
        open_ = false;
        sysex_.clear();
    }
    bool Open() const { return open_; }
    // SysEx messages dropped unfinished (or too long) so far.
    std::size_t Dropped() const { return dropped_; }

  private:
    void Drop() {
        if (open_) ++dropped_;
        Reset();
    }

    bool open_ = false;
    std::vector<std::uint8_t> sysex_;
    std::size_t dropped_ = 0;
};

template <typename Emit>
void MessageSplitter::Feed(const std::uint8_t* data, std::size_t n, Emit&& emit) {
    for (std::size_t i = 0; i < n;) {
        const Piece p = NextPiece(data, n, i, open_);
        const std::uint8_t* bytes = data + p.begin;
        i = p.begin + p.length;
        switch (p.kind) {
            case PieceKind::Message:
                if (!(p.length == 1 && bytes[0] >= 0xF8)) Drop();
                emit(bytes, p.length);
                break;
            case PieceKind::SysExStart:
                Drop();
                open_ = true;
                sysex_.assign(bytes, bytes + p.length);
                break;
            case PieceKind::SysExMore:
            case PieceKind::SysExEnd:
                if (sysex_.size() + p.length > kMaxSysEx) {
                    Drop();  // the rest of it arrives as stray bytes
                    break;
                }
                sysex_.insert(sysex_.end(), bytes, bytes + p.length);
                if (p.kind == PieceKind::SysExEnd) {
                    emit(sysex_.data(), sysex_.size());
                    Reset();
                }
                break;
            case PieceKind::Stray:
                break;
        }
    }
}

}  // namespace surfmix::midi
