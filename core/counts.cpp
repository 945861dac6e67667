/*
 * Counts what becomes of the messages on each road and turns the counts into text for the trace.
 * The counting functions each bump one relaxed atomic, so they take no lock and may run on several
 * threads at once. Tally copies a road's counters into a plain RoadTally, from which CountsLine
 * builds its text and TraceCounts writes one line per road. Apart from these counters, a
 * per-thread note carries the reason of a dropped send: NoteSendDropped leaves it and
 * TakeSendDrop, on the same thread, collects and clears it.
 */
#include "core/counts.h"

#include <atomic>

#include "core/trace.h"

namespace surfmix {
namespace {

// What comes in is counted on an input thread, the rest mostly on the dispatcher: apart (by two
// lines, which some processors fetch together), so neither thread's counting moves the other's.
struct alignas(128) RoadCounters {
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> gaps{0};
    alignas(128) std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> superseded{0};
    // Indexed by the value of Drop, so kDropCount has to stay above the highest reason.
    std::array<std::atomic<std::uint64_t>, kDropCount> dropped{};
};

std::array<RoadCounters, kRoadCount> g_roads;

// -1: nothing noted.
thread_local int t_send_drop = -1;

// The index is not checked: a road has to be below kRoadCount.
RoadCounters& Of(Road road) {
    return g_roads[static_cast<std::size_t>(road)];
}

// Relaxed is enough for a count: no increment is lost, but nothing else a thread wrote is ordered
// by it.
void Add(std::atomic<std::uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t Read(const std::atomic<std::uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
}

}  // namespace

std::uint64_t RoadTally::Dropped() const {
    std::uint64_t total = 0;
    for (std::uint64_t n : dropped)
        total += n;
    return total;
}

// Signed, because the result can go below zero: received 5, sent 3, superseded 1 and dropped 2
// give -1, which unsigned numbers would turn into a huge one. Above zero, messages have arrived
// with no outcome counted yet.
std::int64_t RoadTally::Unaccounted() const {
    return static_cast<std::int64_t>(received) -
           static_cast<std::int64_t>(sent + superseded + Dropped());
}

void CountReceived(Road road) {
    Add(Of(road).received);
}
void CountSent(Road road) {
    Add(Of(road).sent);
}
void CountSuperseded(Road road) {
    Add(Of(road).superseded);
}
void CountDropped(Road road, Drop why) {
    Add(Of(road).dropped[static_cast<std::size_t>(why)]);
}
// Gaps stand outside the balance: Unaccounted does not include them.
void CountGap(Road road) {
    Add(Of(road).gaps);
}

RoadTally Tally(Road road) {
    const RoadCounters& c = Of(road);
    RoadTally t;
    // Outcomes before arrivals: a message counted between the two reads shows in flight, never
    // as an outcome without its arrival.
    t.sent = Read(c.sent);
    t.superseded = Read(c.superseded);
    for (int i = 0; i < kDropCount; ++i)
        t.dropped[i] = Read(c.dropped[i]);
    t.gaps = Read(c.gaps);
    t.received = Read(c.received);
    return t;
}

// Clears the counters one by one, so counts made meanwhile can survive in part. The send note is
// cleared for the calling thread only.
void ResetCounts() {
    for (RoadCounters& c : g_roads) {
        c.received = 0;
        c.gaps = 0;
        c.sent = 0;
        c.superseded = 0;
        for (auto& d : c.dropped)
            d = 0;
    }
    t_send_drop = -1;
}

void NoteSendDropped(Drop why) {
    // Holds one reason: a second note before it is taken replaces the first.
    t_send_drop = static_cast<int>(why);
}

std::optional<Drop> TakeSendDrop() {
    const int noted = t_send_drop;
    // Cleared on taking, so one drop is not reported again for a later send.
    t_send_drop = -1;
    if (noted < 0) return std::nullopt;
    return static_cast<Drop>(noted);
}

const char* RoadName(Road road) {
    switch (road) {
        case Road::kSurface:
            return "surface moves";
        case Road::kConsole:
            return "console levels";
        case Road::kMotor:
            return "motor levels";
    }
    // Reached only by a value that is none of the named roads.
    return "?";
}

const char* DropName(Drop why) {
    switch (why) {
        case Drop::kNoPort:
            return "no port";
        case Drop::kHeldPort:
            return "a held port";
        case Drop::kPagePast127:
            return "a page past 127";
        case Drop::kGap:
            return "a gap";
        case Drop::kFullRing:
            return "a full ring";
        case Drop::kFailedSend:
            return "a failed send";
        case Drop::kNoFader:
            return "no fader";
        case Drop::kOlderEcho:
            return "an older echo";
        case Drop::kAlreadyThere:
            return "already there";
        case Drop::kShutdown:
            return "shutdown";
    }
    return "?";
}

std::string CountsLine(Road road) {
    // The whole line is built from one copy, so its total and its reasons agree while counting
    // goes on.
    const RoadTally t = Tally(road);
    std::string line = std::string("messages, ") + RoadName(road) + ": received " +
                       std::to_string(t.received) + ", sent " + std::to_string(t.sent) +
                       ", superseded " + std::to_string(t.superseded) + ", dropped " +
                       std::to_string(t.Dropped());
    // Reasons with a zero count are left out: three drops for one reason read "dropped 3 (no port:
    // 3)".
    if (t.Dropped() != 0) {
        std::string reasons;
        for (int i = 0; i < kDropCount; ++i) {
            if (t.dropped[i] == 0) continue;
            if (!reasons.empty()) reasons += ", ";
            reasons +=
                std::string(DropName(static_cast<Drop>(i))) + ": " + std::to_string(t.dropped[i]);
        }
        line += " (" + reasons + ")";
    }
    line += ", input gaps " + std::to_string(t.gaps);
    // Shown only when the balance is off, in either direction.
    if (t.Unaccounted() != 0) line += ", unaccounted " + std::to_string(t.Unaccounted());
    return line;
}

void TraceCounts() {
    for (int r = 0; r < kRoadCount; ++r)
        Trace(CountsLine(static_cast<Road>(r)));
}

}  // namespace surfmix
