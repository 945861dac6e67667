// Arbitrary bytes from a device, cut into arbitrary pieces, through the splitter the JACK and ALSA
// inputs share: every piece stays inside its input, every message handed on is whole and well
// formed, a SysEx arrives the same however its bytes were cut, and one longer than the bound is
// dropped instead of held.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "drivers/message_split.h"
#include "fuzz_check.h"
#include "midi/device.h"

namespace surfmix::midi {
namespace {

using fuzz::Check;
using Bytes = std::vector<std::uint8_t>;

struct Result {
    std::vector<Bytes> messages;
    std::size_t dropped = 0;
    bool open = false;
};

void CheckMessage(const Bytes& m) {
    Check(!m.empty(), "empty message");
    const std::uint8_t s = m[0];
    Check(s >= 0x80, "message without a status byte");
    if (s >= 0xF8) {
        Check(m.size() == 1, "real-time message with more than one byte");
    } else if (s == 0xF0) {
        Check(m.size() >= 2 && m.back() == 0xF7, "SysEx not ended by F7");
        for (std::size_t i = 1; i + 1 < m.size(); ++i)
            Check(m[i] < 0x80, "status byte inside a SysEx");
    } else {
        Check(s != 0xF7, "lone F7 delivered");
        Check(m.size() <= ShortMessageLength(s), "short message longer than its status allows");
        for (std::size_t i = 1; i < m.size(); ++i)
            Check(m[i] < 0x80, "status byte inside a short message");
    }
}

// Checks every piece the pure step returns, then feeds the pieces through the splitter.
Result Run(const Bytes& stream, const std::vector<std::size_t>& cuts) {
    Result r;
    MessageSplitter split;
    std::size_t at = 0;
    auto feed = [&](std::size_t end) {
        if (end <= at) return;
        for (std::size_t i = at; i < end;) {
            const Piece p = NextPiece(stream.data(), end, i, split.Open());
            Check(p.begin == i && p.length >= 1 && p.begin + p.length <= end,
                  "piece outside its input");
            i += p.length;
        }
        split.Feed(stream.data() + at, end - at, [&](const std::uint8_t* b, std::size_t n) {
            r.messages.emplace_back(b, b + n);
        });
        at = end;
    };
    for (std::size_t c : cuts)
        feed(c);
    feed(stream.size());
    r.dropped = split.Dropped();
    r.open = split.Open();
    for (const Bytes& m : r.messages)
        CheckMessage(m);
    return r;
}

// A cut there cannot shorten a message: the byte is a status, or a data byte of an open SysEx or
// of no message at all. (Cutting a short message delivers it as far as it goes, by design.)
bool CutKeepsMessages(const Bytes& stream, std::size_t at) {
    if (stream[at] >= 0x80) return true;
    for (std::size_t i = at; i-- > 0;) {
        const std::uint8_t b = stream[i];
        if (b < 0x80 || b >= 0xF8) continue;
        return b == 0xF0 || b == 0xF7;
    }
    return true;
}

// F0, `pieces` pieces of `size` data bytes, F7: delivered exactly when it fits the bound.
void LongSysEx(std::size_t pieces, std::size_t size) {
    MessageSplitter split;
    std::size_t delivered = 0;
    auto emit = [&](const std::uint8_t* b, std::size_t n) {
        Check(n >= 2 && b[0] == 0xF0 && b[n - 1] == 0xF7, "long SysEx damaged");
        delivered = n;
    };
    const std::uint8_t start = 0xF0, end = 0xF7;
    const Bytes data(size, 0x11);
    split.Feed(&start, 1, emit);
    for (std::size_t i = 0; i < pieces; ++i)
        split.Feed(data.data(), data.size(), emit);
    split.Feed(&end, 1, emit);
    const std::size_t total = 2 + pieces * size;
    if (total <= MessageSplitter::kMaxSysEx) {
        Check(delivered == total && split.Dropped() == 0, "SysEx within the bound lost");
    } else {
        Check(delivered == 0 && split.Dropped() == 1, "SysEx over the bound delivered");
    }
}

}  // namespace
}  // namespace surfmix::midi

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace surfmix::midi;
    FuzzedDataProvider in(data, size);
    if (in.ConsumeIntegralInRange(0, 31) == 0) {
        LongSysEx(in.ConsumeIntegralInRange<std::size_t>(0, 80),
                  in.ConsumeIntegralInRange<std::size_t>(1, 2048));
        return 0;
    }
    const std::size_t cut_count = in.ConsumeIntegralInRange<std::size_t>(0, 16);
    std::vector<std::size_t> picks;
    for (std::size_t i = 0; i < cut_count; ++i)
        picks.push_back(in.ConsumeIntegral<std::uint16_t>());
    const Bytes stream = in.ConsumeRemainingBytes<std::uint8_t>();
    if (stream.empty()) return 0;

    std::vector<std::size_t> any, safe;
    for (std::size_t p : picks) {
        p %= stream.size();
        if (!any.empty() && p < any.back()) p = any.back();
        any.push_back(p);
        if (CutKeepsMessages(stream, p)) safe.push_back(p);
    }
    Run(stream, any);  // well formed whatever the cuts
    const Result whole = Run(stream, {});
    const Result pieces = Run(stream, safe);
    Check(whole.messages == pieces.messages, "messages depend on where the bytes were cut");
    Check(whole.dropped == pieces.dropped && whole.open == pieces.open,
          "dropped SysEx count depends on where the bytes were cut");
    return 0;
}
