/*
 * Checks the datagram form of an MSC message from both sides: what BuildMscDatagram writes, and
 * what ParseMscDatagram accepts or refuses. Expected datagrams are put together by hand, so
 * builder and parser are each measured against bytes neither of them made. Accepted messages go on
 * through ParseMscSet, which shows that the span found is one the translation can read. Two
 * further tests cover the console's address, first as text and then as the platform's sockets see
 * it.
 */
#include "console/msc_datagram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "console/datagram_api.h"
#include "console/socket.h"
#include "translate/input_logic.h"

namespace surfmix::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Executor 3 of page 2 at 0x1234, as the bridge sends it on a cable.
const Bytes kSet = {0xF0, 0x7F, 0x7F, 0x02, 0x7F, 0x06, 0x02, 0x02, 0x34, 0x24, 0xF7};

// The length is a parameter of its own so that a case can state a wrong one. It is 64 bits wide to
// take both 0x7FFFFFFF and negative numbers: -1 is written as FF FF FF FF.
Bytes Datagram(const Bytes& sysex, std::int64_t length_field) {
    Bytes d = {'G', 'M', 'A', 0, 'M', 'S', 'C', 0};
    // Lowest byte first: 23 becomes 17 00 00 00 in bytes 8 to 11.
    for (int i = 0; i < 4; ++i)
        d.push_back(static_cast<std::uint8_t>(
            (static_cast<std::uint64_t>(length_field) >> (8 * i)) & 0xFF));
    d.insert(d.end(), sysex.begin(), sysex.end());
    return d;
}
// The length counts the header too: 12 + 11 = 23 for kSet.
Bytes Whole(const Bytes& sysex) {
    return Datagram(sysex, static_cast<std::int64_t>(kMscDatagramHeader + sysex.size()));
}

TEST(MscDatagram, BuiltAsTheConsoleReadsItWithTheWholeSizeAsLength) {
    std::uint8_t out[kMscDatagramMax] = {};
    const std::size_t size = BuildMscDatagram(kSet.data(), kSet.size(), out, sizeof out);
    EXPECT_EQ(Bytes(out, out + size), Whole(kSet));
    EXPECT_EQ(size, 23u);
    EXPECT_EQ(out[8], 23);
    // What does not fit is not half written.
    EXPECT_EQ(BuildMscDatagram(kSet.data(), kSet.size(), out, 22), 0u);
    // One byte over the limit with 512 bytes to write into, so the refusal is for the message's
    // length and not for want of room.
    const Bytes huge(kMscDatagramMaxSysEx + 1, 0x10);
    std::uint8_t big[512];
    EXPECT_EQ(BuildMscDatagram(huge.data(), huge.size(), big, sizeof big), 0u);
}

TEST(MscDatagram, ParsedFromEitherLengthConventionAndBoundedByItsOwnSize) {
    // The zero byte another writer puts between a SET's value and its F7.
    const Bytes zero_padded = {0xF0, 0x7F, 0x7F, 0x02, 0x7F, 0x06,
                               0x02, 0x02, 0x34, 0x24, 0x00, 0xF7};
    const Bytes fade = {0xF0, 0x7F, 0x7F, 0x02, 0x7F, 0x06, 0x02, 0x02,
                        0x34, 0x24, 0x00, 0x00, 0x02, 0x00, 0x00, 0xF7};
    Bytes trailing = Whole(kSet);
    trailing.push_back(0x55);  // after the F7: not part of the message
    // The length has to grow with the extra byte, to 24, or it would be one of the two accepted
    // forms by its size less one. Setting the low byte is enough below 256.
    trailing[8] = static_cast<std::uint8_t>(trailing.size());
    Bytes no_end = kSet;
    no_end.back() = 0x00;
    Bytes no_start = kSet;
    no_start[0] = 0x7E;
    Bytes bad_magic = Whole(kSet);
    bad_magic[6] = 'X';
    Bytes unterminated_magic = Whole(kSet);
    unterminated_magic[3] = ' ';
    // The length field is right (212) and there is no F0 or F7 either, so kTooBig shows that the
    // size is judged before the content.
    const Bytes huge = Whole(Bytes(200, 0x10));

    struct Case {
        const char* what;
        Bytes datagram;
        DatagramFault fault;
        std::size_t sysex_length;
    };
    // kSet makes 23 bytes, so 22 and 23 pass while 21 and 24, their neighbours, fail. Each refused
    // row also expects a SysEx length of 0.
    const std::vector<Case> cases = {
        {"whole size", Whole(kSet), DatagramFault::kNone, 11},
        {"size less one", Datagram(kSet, 22), DatagramFault::kNone, 11},
        {"zero before the F7, size less one", Datagram(zero_padded, 23), DatagramFault::kNone, 12},
        {"with a fade time", Whole(fade), DatagramFault::kNone, 16},
        {"a byte after the F7", trailing, DatagramFault::kNone, 11},
        {"length past the datagram", Datagram(kSet, 24), DatagramFault::kLength, 0},
        {"length two short", Datagram(kSet, 21), DatagramFault::kLength, 0},
        {"length zero", Datagram(kSet, 0), DatagramFault::kLength, 0},
        {"negative length", Datagram(kSet, -1), DatagramFault::kLength, 0},
        {"negative whole size", Datagram(kSet, -23), DatagramFault::kLength, 0},
        {"huge length", Datagram(kSet, 0x7FFFFFFF), DatagramFault::kLength, 0},
        {"wrong magic", bad_magic, DatagramFault::kMagic, 0},
        {"magic without its zero", unterminated_magic, DatagramFault::kMagic, 0},
        {"no F7", Whole(no_end), DatagramFault::kNoSysEx, 0},
        {"no F0", Whole(no_start), DatagramFault::kNoSysEx, 0},
        {"header only", Whole({}), DatagramFault::kShort, 0},
        {"empty", {}, DatagramFault::kShort, 0},
        {"huge", huge, DatagramFault::kTooBig, 0},
    };
    for (const Case& c : cases) {
        const MscDatagramIn in = ParseMscDatagram(c.datagram.data(), c.datagram.size());
        EXPECT_EQ(in.fault, c.fault) << c.what;
        EXPECT_EQ(in.length, c.sysex_length) << c.what;
        if (c.fault != DatagramFault::kNone) continue;
        // The result points into the caller's bytes and is no copy, so the datagram must outlive
        // it.
        EXPECT_EQ(in.sysex, c.datagram.data() + kMscDatagramHeader) << c.what;
        // Whatever follows the value, the SET reads as executor 3 of page 2 at 0x1234.
        const auto set = ParseMscSet(in.sysex, in.length);
        ASSERT_TRUE(set) << c.what;
        // Controls count from 0 with 30 to a page: page 2, executor 3 is 30 + 2 = 32.
        EXPECT_EQ(set->control, 32) << c.what;
        // The value travels as two 7-bit halves, low one first: 36 * 128 + 52 = 4660, which is
        // 0x1234.
        EXPECT_EQ(set->value, 0x24 * 128 + 0x34) << c.what;
    }
}

TEST(MscDatagram, AReadNeverLeavesTheDatagramWhateverItsBytes) {
    // Every cut of a valid datagram and every single byte changed: a fault or a SysEx that lies
    // inside the datagram (the sanitizer builds catch a read past it).
    const Bytes good = Whole(kSet);
    for (std::size_t cut = 0; cut <= good.size(); ++cut) {
        // A vector of its own for each cut, so that its storage ends where the cut does; a pointer
        // into the whole datagram would hide a read past the cut.
        const Bytes part(good.begin(), good.begin() + static_cast<long>(cut));
        const MscDatagramIn in = ParseMscDatagram(part.data(), part.size());
        if (in.fault == DatagramFault::kNone) {
            EXPECT_LE(in.sysex + in.length, part.data() + part.size());
        }
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
        // The ends of the 7-bit range, the SysEx start and end bytes, and all bits set, each tried
        // at all 23 places.
        for (int value : {0x00, 0x7F, 0xF0, 0xF7, 0xFF}) {
            Bytes d = good;
            d[at] = static_cast<std::uint8_t>(value);
            const MscDatagramIn in = ParseMscDatagram(d.data(), d.size());
            // No particular fault is asked for, because some changes leave a valid message: a 0x00
            // in the value is only another level.
            if (in.fault == DatagramFault::kNone) {
                EXPECT_EQ(in.sysex[0], 0xF0);
                EXPECT_EQ(in.sysex[in.length - 1], 0xF7);
                EXPECT_LE(in.sysex + in.length, d.data() + d.size());
            }
        }
    }
}

TEST(MscDatagram, ConsoleAddressesAsTheSettingsWriteThem) {
    struct Case {
        const char* text;
        const char* dotted;  // nullptr: no address
        bool this_machine;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {" localhost ", "127.0.0.1", true},
        {"LocalHost", "127.0.0.1", true},
        {"10.0.0.5", "10.0.0.5", false},
        {"127.0.0.2", "127.0.0.2", false},
        {"192.168.1.255", "192.168.1.255", false},
        {"256.0.0.1", nullptr, false},
        {"10.0.0", nullptr, false},
        {"10.0.0.5.1", nullptr, false},
        {"10..0.5", nullptr, false},
        {"0010.0.0.5", nullptr, false},
        {"console.local", nullptr, false},
        {"", nullptr, false},
    };
    for (const Case& c : cases) {
        const auto address = ParseIpv4(c.text);
        // Asked before the rows without an address leave the loop, so text that is no address must
        // also answer false.
        EXPECT_EQ(ConsoleIsThisMachine(c.text), c.this_machine) << c.text;
        if (c.dotted == nullptr) {
            EXPECT_FALSE(address) << c.text;
            continue;
        }
        ASSERT_TRUE(address) << c.text;
        const auto* b = reinterpret_cast<const std::uint8_t*>(&*address);
        const std::string dotted = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                                   std::to_string(b[2]) + "." + std::to_string(b[3]);
        EXPECT_EQ(dotted, c.dotted) << c.text;
    }
}

}  // namespace
}  // namespace surfmix::net

namespace surfmix::net {
namespace {

// The platform's own answer, which the receiver asks for a console on this machine: no port is
// bound (the system picks one and it is closed at once).
TEST(PlatformDatagrams, ThisMachinesAddressesAreThoseASocketCanBeBoundTo) {
    ASSERT_TRUE(SocketLayerStart());  // Winsock's, as the program's start-up does
    DatagramApi& api = PlatformDatagrams();
    // EXPECT and not ASSERT: a failed ASSERT returns at once and would skip the SocketLayerStop
    // that pairs with the start above.
    EXPECT_TRUE(api.IsLocalAddress(*ParseIpv4("127.0.0.1")));
    EXPECT_FALSE(api.IsLocalAddress(*ParseIpv4("192.0.2.1")));  // a documentation network
    SocketLayerStop();
}

}  // namespace
}  // namespace surfmix::net
