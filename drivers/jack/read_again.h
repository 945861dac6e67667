// A cycle read twice. A client the server runs late can be run again for the same cycle (the
// same first frame): its input ports then hold what it read the last time, and maybe more,
// since it read them while their writers were still filling them. What it took then is not
// taken again, or a button pressed once would reach the console twice; and when the ports
// hold what it took then and more, nothing was lost between the two reads. Pure rules over
// the events as the caller reads them, so that they can be checked without a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace surfmix::midi {

// What a read of one port took: how many events, and their mark (times and bytes).
struct ReadMark {
    static constexpr std::uint64_t kEmpty = 14695981039346656037ull;  // FNV-1a's start
    std::uint32_t count = 0;
    std::uint64_t mark = kEmpty;
};

inline std::uint64_t MarkEvent(std::uint64_t mark, std::uint32_t time, const unsigned char* bytes,
                               std::size_t n) {
    auto add = [&mark](std::uint8_t b) {
        mark ^= b;
        mark *= 1099511628211ull;
    };
    for (int shift = 0; shift < 32; shift += 8)
        add(static_cast<std::uint8_t>(time >> shift));
    add(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i)
        add(bytes[i]);
    return mark;
}

// For a read of the same cycle as the last: how many events at its head the last read took
// already, when it begins with all of them (nothing was lost between the two reads); none
// when it does not (the ports were filled again meanwhile: a gap, and this read is taken
// whole). `event(i, &time, &bytes, &n)` gives event i of this read, false when it cannot.
template <typename Event>
std::optional<std::uint32_t> TakenBefore(const ReadMark& last, std::uint32_t events,
                                         Event&& event) {
    if (events < last.count) return std::nullopt;
    std::uint64_t mark = ReadMark::kEmpty;
    for (std::uint32_t i = 0; i < last.count; ++i) {
        std::uint32_t time = 0;
        const unsigned char* bytes = nullptr;
        std::size_t n = 0;
        if (!event(i, &time, &bytes, &n)) return std::nullopt;
        mark = MarkEvent(mark, time, bytes, n);
    }
    if (mark != last.mark) return std::nullopt;
    return last.count;
}

}  // namespace surfmix::midi
