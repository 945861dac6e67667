// Every message accounted for: for each road through the bridge, how many messages came in and
// what became of each: sent, superseded by a newer level of its address (latest wins), or
// dropped, and why. At any quiet moment, and at exit, received = sent + superseded + dropped;
// a difference is a message lost where nothing counts it, a fault to find.
//
// What one message is, road by road:
// - surface moves: one fader move, an NRPN sequence completed (99, 98, 6, 38), or one begun and
//   cut short by a gap in the input; sent = its MSC SET handed to the console output's driver.
// - console levels: one MSC SET of the console parsed for an executor 1..30 of a page; sent =
//   handed to the motor road as a level for the fader that shows it.
// - motor levels: one level queued for a motor fader (a console level, a page's resend, a
//   surface's restore); sent = its four NRPN messages handed to the surface output's driver.
//
// Atomic counters, relaxed, no lock: the input threads and the dispatcher count on the hot path.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace surfmix {

enum class Road : std::uint8_t { kSurface, kConsole, kMotor };
inline constexpr int kRoadCount = 3;

enum class Drop : std::uint8_t {
    // Lost on the way out.
    kNoPort,       // the output is closed (its device away)
    kHeldPort,     // the layer holds the port while it brings its client back
    kPagePast127,  // a page the console's SET has no byte for
    kGap,          // a move cut short by input lost before it reached the bridge
    kFullRing,     // the layer's output ring stayed full
    kFailedSend,   // the driver refused the send, or still held the last one
    // Not meant for any output, by the bridge's own rules.
    kNoFader,       // no surface fader: a control past 30, an executor no fader shows now
    kOlderEcho,     // the console's answer to a level the hand has left since
    kAlreadyThere,  // the motor already stands at that level
    kShutdown,      // still waiting when the bridge went down
};
inline constexpr int kDropCount = 10;

// A road's counts as read at one moment.
struct RoadTally {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    std::uint64_t superseded = 0;
    std::array<std::uint64_t, kDropCount> dropped{};
    // Gaps seen on the road's input: the layer lost input there, whole messages perhaps, which
    // never came in and so are not among the received.
    std::uint64_t gaps = 0;

    std::uint64_t Dropped() const;
    // Received and not yet sent, superseded or dropped (in flight; at exit, lost uncounted).
    std::int64_t Unaccounted() const;
};

void CountReceived(Road road);
void CountSent(Road road);
void CountSuperseded(Road road);
void CountDropped(Road road, Drop why);
void CountGap(Road road);

RoadTally Tally(Road road);
void ResetCounts();

// The driver's word on the send it is in, on the sender's own thread: a message it drops though
// it answers success (a held port), or the cause behind a failure it returns (a full ring). The
// sender takes it once the call returns.
void NoteSendDropped(Drop why);
// The cause noted on this thread since the last take, if any.
std::optional<Drop> TakeSendDrop();

const char* RoadName(Road road);
const char* DropName(Drop why);
// One line for the trace: "messages, surface moves: received 300, sent 296, superseded 2,
// dropped 2 (a page past 127: 1, a gap: 1), input gaps 1"; ", unaccounted N" when the balance
// does not hold.
std::string CountsLine(Road road);
// The line of every road to the trace (at exit).
void TraceCounts();

}  // namespace surfmix
