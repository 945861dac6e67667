// Latest wins for an output that cannot keep up: when a MIDI cable is slower than the faders,
// a level that a newer one for the same target already replaces is not worth the cable's time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "translate/event_queue.h"

namespace surfmix {

// For one record of a batch: a later record of the same batch asks for the same executor's MSC
// SET (msc) or the same surface fader's motor level (feedback), with no page change between.
struct Superseded {
    bool msc = false;
    bool feedback = false;
    bool operator==(const Superseded&) const = default;
};

// One entry per record, in queue order.
std::vector<Superseded> FindSuperseded(const std::deque<ControlEvent>& records);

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
