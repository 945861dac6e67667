#include "translate/latest_wins.h"

#include "core/counts.h"
#include "translate/encoders.h"

namespace surfmix {
namespace {

// The road whose level a newer one replaced.
void CountReplaced(const PendingSend& send) {
    CountSuperseded(send.kind == PendingSend::Kind::kMscSet ? Road::kSurface : Road::kMotor);
}

}  // namespace

bool PendingSends::Set(int address, const PendingSend& send, bool replace) {
    Address& a = addresses_[address];
    if (replace && a.waiting > 0) {
        // In place of its newest waiting level: the address keeps its turn.
        order_[a.newest - taken_].send.level = send.level;
        CountReplaced(send);
        return true;
    }
    a.newest = Queued();
    ++a.waiting;
    order_.push_back(Entry{send, address});
    return true;
}

bool PendingSends::SetMsc(int page, int executor, int level, bool replace) {
    // The two control bytes of the SET: equal bytes, equal executor.
    if (page < 1 || page > kLastMscPage || executor < 1 || executor > 128) return false;
    PendingSend send;
    send.kind = PendingSend::Kind::kMscSet;
    send.page = static_cast<std::int16_t>(page);
    send.fader = static_cast<std::int16_t>(executor);
    send.level = static_cast<std::int16_t>(level);
    return Set(page * 128 + executor - 1, send, replace);
}

bool PendingSends::SetMotor(int fader, int level, bool replace) {
    if (fader < 0 || fader >= kFadersPerPage) return false;
    PendingSend send;
    send.kind = PendingSend::Kind::kMotorLevel;
    send.fader = static_cast<std::int16_t>(fader);
    send.level = static_cast<std::int16_t>(level);
    return Set(kMscAddresses + fader, send, replace);
}

void PendingSends::Add(const PendingSend& send) {
    order_.push_back(Entry{send, -1});
}

std::optional<PendingSend> PendingSends::Take(bool console_behind, bool surface_behind) {
    while (!order_.empty()) {
        const std::uint64_t sequence = taken_++;
        Entry entry = order_.front();
        order_.pop_front();
        if (entry.address < 0) return entry.send;
        Address& a = addresses_[entry.address];
        if (sequence < a.done_through) {
            CountReplaced(entry.send);  // a newer level of it left with an older entry
            continue;
        }
        --a.waiting;
        const bool behind = entry.send.ToConsole() ? console_behind : surface_behind;
        if (behind && a.waiting > 0) {
            // Queued while the line kept up, reached while it is behind: the newest goes now.
            entry.send.level = order_[a.newest - taken_].send.level;
            a.done_through = a.newest + 1;
            a.waiting = 0;
        }
        return entry.send;
    }
    return std::nullopt;
}

void PendingSends::Clear() {
    order_.clear();
    taken_ = 0;
    addresses_.fill(Address{});
}

}  // namespace surfmix
