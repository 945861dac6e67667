// Latest wins for an output that cannot keep up: when a MIDI cable is slower than the faders,
// a level that a newer one for the same target already replaces is not worth the cable's time.
//
// The dispatcher hands everything a record asks to send to one table of pending sends, and its
// lines take them from the front one at a time, as each is free. A level waits under its address
// (an executor's MSC SET; a surface fader's motor level); while its output is behind, a newer
// level for an address still waiting replaces the waiting one in its place, so a slow line
// carries only the newest level of each address, in the order the addresses began to wait,
// however the records reached the table. Notes, coarse messages and a page's set-up always go,
// in their turn: every level that waited before one of them leaves before it. Each level a newer
// one replaces is counted as superseded on its road (core/counts.h). No lock, no clock, no I/O.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "core/state.h"

namespace surfmix {

struct PendingSend {
    enum class Kind : std::uint8_t {
        kMscSet,      // console: executor `fader` (1..128) of `page` (1..127) to `level`
        kNote,        // console: the short message `message` as it is
        kPageSetUp,   // console command line: the set-up of a new page
        kMotorLevel,  // surface: motor fader `fader` (0..29) to `level`
        kCoarse,      // surface: the coarse message of fader `fader` for `level`
    };
    Kind kind = Kind::kNote;
    std::int16_t page = 0;
    std::int16_t fader = 0;
    std::int16_t level = 0;
    std::uint32_t message = 0;

    bool ToConsole() const { return kind <= Kind::kPageSetUp; }
    bool operator==(const PendingSend&) const = default;
};

class PendingSends {
  public:
    // A level for an address; `replace`: its output is behind, so a level of that address still
    // waiting takes this one instead of queueing another. False for an address outside the
    // ranges above (nothing queued).
    bool SetMsc(int page, int executor, int level, bool replace);
    bool SetMotor(int fader, int level, bool replace);
    // Sent as it is, in its turn (a note, a coarse message, a page set-up).
    void Add(const PendingSend& send);

    // The front: a level of an address behind which another level of it waits is sent as the
    // newest of them while its output is behind (the later ones are then done with).
    std::optional<PendingSend> Take(bool console_behind, bool surface_behind);

    bool Empty() const { return order_.empty(); }
    // Entries queued and taken since the start (a replaced level queues nothing): every entry
    // queued before a record was handed in has been taken once Taken() reaches Queued() as it
    // was then.
    std::uint64_t Queued() const { return taken_ + order_.size(); }
    std::uint64_t Taken() const { return taken_; }
    void Clear();

  private:
    // MSC SET addresses page * 128 + executor - 1, then the motor faders.
    static constexpr int kMscAddresses = 128 * 128;
    static constexpr int kAddresses = kMscAddresses + kFadersPerPage;
    struct Entry {
        PendingSend send;
        std::int32_t address = -1;  // -1: not a level
    };
    struct Address {
        std::uint64_t newest = 0;        // sequence number of its newest entry
        std::uint64_t done_through = 0;  // entries before this one are sent
        std::uint32_t waiting = 0;
    };
    bool Set(int address, const PendingSend& send, bool replace);

    std::deque<Entry> order_;
    std::uint64_t taken_ = 0;
    std::array<Address, kAddresses> addresses_{};
};

// Whether an output keeps up, judged from how long its recent sends took. Only an output that is
// plainly slow (each of the last two sends took kSlowSend or more) counts as behind, so a fast
// output interrupted once by a busy machine still sends every level.
class OutputPace {
  public:
    static constexpr std::chrono::microseconds kSlowSend{1000};

    void Note(std::chrono::steady_clock::duration took) {
        slow_in_a_row_ = took >= kSlowSend ? slow_in_a_row_ + 1 : 0;
    }
    bool Behind() const { return slow_in_a_row_ >= 2; }
    void Reset() { slow_in_a_row_ = 0; }

  private:
    int slow_in_a_row_ = 0;
};

}  // namespace surfmix
