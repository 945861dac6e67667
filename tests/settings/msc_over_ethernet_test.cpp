/*
 * Checks both directions between a port number and the device name that chooses the network:
 * strict parsing of the name, and writing a name that parses back to the same port.
 */
#include "settings/msc_over_ethernet.h"

#include <gtest/gtest.h>

namespace surfmix {
namespace {

TEST(MscOverEthernetName, OnlyTheExactFormWithAPortChoosesTheNetwork) {
    struct Case {
        const char* name;
        int port;  // -1: a MIDI device's name
    };
    const Case cases[] = {
        {"MSC over Ethernet, port 6004", 6004},
        {"MSC over Ethernet, port 1", 1},
        {"MSC over Ethernet, port 65535", 65535},
        {"MSC over Ethernet, port 0", -1},
        {"MSC over Ethernet, port 65536", -1},
        {"MSC over Ethernet, port 99999", -1},
        {"MSC over Ethernet, port 4294967302", -1},  // would wrap to 6 in 32 bits
        {"MSC over Ethernet, port 06004", -1},
        {"MSC over Ethernet, port -6004", -1},
        {"MSC over Ethernet, port +6004", -1},
        {"MSC over Ethernet, port 6004 ", -1},
        {"MSC over Ethernet, port 60a4", -1},
        {"MSC over Ethernet, port ", -1},
        {"MSC over Ethernet, port", -1},
        {"msc over ethernet, port 6004", -1},
        {"MSC over Ethernet,port 6004", -1},
        {"In From MIDI Yoke:  2", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        // The result is empty for any other name. Mapping that to -1 keeps it apart from every
        // real port, and from 0, which is refused.
        const auto port = MscOverEthernetPort(c.name);
        EXPECT_EQ(port ? static_cast<int>(*port) : -1, c.port) << '"' << c.name << '"';
    }
}

TEST(MscOverEthernetName, WrittenNameReadsBackAsItsPort) {
    for (std::uint16_t port :
         {std::uint16_t{1}, kConsoleMscInPort, kConsoleMscOutPort, std::uint16_t{65535}}) {
        // An empty result never equals a port, so a name that fails to parse fails here too.
        EXPECT_EQ(MscOverEthernetPort(MscOverEthernetName(port)), port);
    }
    // Fixes the exact text, which a round trip alone would not notice changing.
    EXPECT_EQ(MscOverEthernetName(6004), "MSC over Ethernet, port 6004");
}

}  // namespace
}  // namespace surfmix
