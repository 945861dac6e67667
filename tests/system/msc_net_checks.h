// The console over one network cable, as the Linux and the Windows system tests check it: both
// MSC devices on the network, only the surface a MIDI device. On Linux the console is at
// 127.0.0.2, so that 127.0.0.3 is another sender on the same loopback. Under Wine it is at
// 127.0.0.1: Wine binds a datagram socket meant for one address of an interface at every address
// of it, so whatever a Windows program sends on the loopback comes from 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "console/datagram_api.h"
#include "console/msc_datagram.h"
#include "tests/system/show_checks.h"
#include "tools/sim/console_model.h"
#include "tools/sim/msc_net_sim.h"

namespace surfmix::sim {

inline constexpr const char* kNetConsoleAddress = "127.0.0.2";
inline constexpr const char* kNetStranger = "127.0.0.3";

inline std::string NetSettings(std::uint16_t console_in, std::uint16_t console_out,
                               const char* console_address = kNetConsoleAddress) {
    return std::string("[Surfmix]\r\nIP_Address = ") + console_address +
           "\r\nUser = Administrator\r\nPassword = tepid\r\n"
           "MSC_IN_DEV = MSC over Ethernet, port " +
           std::to_string(console_out) + "\r\nMSC_OUT_DEV = MSC over Ethernet, port " +
           std::to_string(console_in) + "\r\nFIX_0 = 1\r\n";
}

// The console at its address and ports, with a late echo of what the bridge sets.
inline ConsoleModelOptions NetConsole(std::uint16_t console_in, std::uint16_t console_out,
                                      const char* console_address = kNetConsoleAddress) {
    ConsoleModelOptions o;
    o.udp_address = o.telnet_address = console_address;
    o.udp_in_port = console_in;
    o.udp_out_port = console_out;
    o.udp_to = "127.0.0.1";
    return o;
}

// The checks over the simulators of a program run, in the order a suite calls them.
struct MscNetChecks {
    SurfaceSim& surface;
    ConsoleModel& console;
    std::uint16_t bridge_port;  // where the bridge listens
    const char* console_address = kNetConsoleAddress;
    const char* stranger = kNetStranger;  // nullptr: no other sender can be made

    NetworkPorts& Net() { return *console.Midi().Network(); }

    void SendFrom(const char* address, const std::vector<Bytes>& datagrams) {
        std::string error;
        auto socket = net::PlatformDatagrams().Open(*net::ParseIpv4(address), 0, &error);
        ASSERT_NE(socket, nullptr) << error;
        for (const Bytes& d : datagrams)
            socket->SendTo(d.data(), d.size(), *net::ParseIpv4("127.0.0.1"), bridge_port);
    }

    // Login and set-up as on a MIDI cable; the set-up's answers come back as datagrams and move
    // the motors.
    void ExpectSetUpAsToday() {
        const auto lines = console.Telnet().Lines();
        ASSERT_GE(lines.size(), 35u);
        EXPECT_EQ(lines[0], "Login \"Administrator\" \"tepid\"");
        EXPECT_EQ(lines[1], "FaderPage $FADERPAGE");
        EXPECT_EQ(lines[3], "SetUserVar ENC_RES At 1");
        EXPECT_EQ(lines[33], "Exec 30 At + 0 ");
        EXPECT_TRUE(Eventually([&] { return surface.TotalNrpn() >= 29; }))
            << "the console's answers did not move the motors";
    }

    // A move of fader 3 arrives as one well formed datagram with the SET's bytes.
    void ExpectMoveAsOneDatagram(int page) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const std::uint64_t datagrams = Net().Received();
        const auto set = sim::MoveAndReceive(surface, console, 3, 8192);
        EXPECT_EQ(set.executor, (Executor{page, 4}));
        const int level = Scaled(8192);
        EXPECT_EQ(set.bytes,
                  (Bytes{0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x03, static_cast<std::uint8_t>(page),
                         static_cast<std::uint8_t>(level & 0x7F),
                         static_cast<std::uint8_t>(level >> 7), 0xF7}));
        // The echo may come meanwhile; what the bridge sent is that one datagram.
        EXPECT_TRUE(Eventually([&] { return Net().Received() >= datagrams + 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(Net().Received(), datagrams + 1);
        EXPECT_EQ(Net().Malformed(), 0u);
    }

    // The console's levels in either length convention move their motors.
    void ExpectBothLengthKindsMoveMotors() {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // past any hold-off
        const int page = console.Page();
        int level = 6000;
        for (const bool less_one : {false, true, false}) {
            Net().SetLengthLessOne(less_one);
            level += 1500;
            console.MoveExecutor({page, 6}, level);
            EXPECT_TRUE(
                surface.WaitFor([&](const auto& m) { return m[5].nrpn_level == level; }, 3000))
                << (less_one ? "size less one" : "whole size") << ": motor 5 stands at "
                << surface.Motors()[5].nrpn_level;
        }
    }

    // A SET from another address moves nothing; 300 garbage datagrams from the console's own
    // address harm nothing: a well formed SET after them still moves its motor. Returns the
    // datagrams sent that are to be dropped.
    int ExpectOthersAndGarbageMoveNothing() {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const int page = console.Page();
        const int before = surface.Motors()[6].nrpn_count;
        if (stranger != nullptr)
            SendFrom(stranger, {ConsoleDatagram(MscSet({page, 7}, 12000), false)});
        std::vector<Bytes> garbage;
        const Bytes good = ConsoleDatagram(MscSet({page, 7}, 13000), false);
        for (int i = 0; i < 300; ++i) {
            Bytes d = good;
            switch (i % 6) {
                case 0:
                    d.resize(static_cast<std::size_t>(i % 19));
                    break;
                case 1:
                    d[1] = 'X';
                    break;
                case 2:
                    d[8] = static_cast<std::uint8_t>(d.size() + 1 + i % 50);
                    break;
                case 3:
                    d[8] = d[9] = d[10] = d[11] = 0xFF;
                    break;
                case 4:
                    d.resize(4000, 0x40);
                    break;
                default:
                    d.back() = 0x00;
                    break;
            }
            garbage.push_back(d);
        }
        SendFrom(console_address, garbage);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(surface.Motors()[6].nrpn_count, before) << "a dropped datagram moved motor 6";
        SendFrom(console_address, {ConsoleDatagram(MscSet({page, 8}, 9000), true)});
        EXPECT_TRUE(surface.WaitFor([](const auto& m) { return m[7].nrpn_level == 9000; }, 3000))
            << "the bridge took nothing after the garbage";
        EXPECT_EQ(surface.Motors()[6].nrpn_count, before);
        return static_cast<int>(garbage.size()) + (stranger != nullptr ? 1 : 0);
    }

    // Buttons need a MIDI output towards the console: there is none, so none arrives.
    void ExpectNoNotes() {
        surface.PressButton(40, 127);
        surface.TurnEncoder(3, 65);
        sim::MoveAndReceive(surface, console, 4, 9000);  // after the press, on the same road out
        EXPECT_TRUE(console.Midi().Notes().empty());
    }
};

}  // namespace surfmix::sim
