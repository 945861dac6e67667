// Random and malformed input on both ports at once, with the dispatcher and a page-change
// producer running: nothing may crash, touch memory outside its stores, or put a byte on the
// wire that is not valid MIDI. Run it in the sanitizer builds too.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "translate_fixture.h"

namespace surfmix {
namespace {

using testing::Bytes;
using testing::PortFixture;

std::atomic<int> g_page_inits{0};
std::uint8_t CountCommand(const std::string&, std::int32_t) {
    ++g_page_inits;
    return 1;
}

std::uint8_t Data(std::mt19937& rng) {
    return static_cast<std::uint8_t>(rng() & 0x7F);
}

std::uint32_t RandomShort(std::mt19937& rng) {
    switch (rng() % 4) {
        case 0:
            return static_cast<std::uint32_t>(rng());  // anything, upper bits included
        case 1:                                        // a plausible channel message
            return (0x80 + rng() % 0x70) | (std::uint32_t{Data(rng)} << 8) |
                   (std::uint32_t{Data(rng)} << 16);
        case 2:  // encoder or NRPN controller, any channel
            return (0xB0 + rng() % 16) |
                   (std::uint32_t{std::uint8_t(rng() % 2 ? 99 - rng() % 2 : rng() % 128)} << 8) |
                   (std::uint32_t{Data(rng)} << 16);
        default:  // data bytes with the top bit set
            return (0x80 + rng() % 0x70) | ((0x80 | rng() % 0x80) << 8) | (rng() % 256 << 16);
    }
}

Bytes RandomSysEx(std::mt19937& rng) {
    const auto control = static_cast<std::uint8_t>(rng() % 256);  // 0x80 and up included
    // Mostly pages 1..3; page 0 and bytes of 0x80 and up too.
    const auto page = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() % 256 : 1 + rng() % 3);
    Bytes set = {0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, control, page, Data(rng), Data(rng), 0xF7};
    // A running driver never hands back an empty buffer (only a reset does): at least one byte.
    switch (rng() % 6) {
        case 0:
            break;
        case 1:  // short, unterminated
            set.resize(1 + rng() % (set.size() - 1));
            break;
        case 2:  // wrong end byte
            set.back() = static_cast<std::uint8_t>(rng());
            break;
        case 3:  // wrong header
            set[1] = static_cast<std::uint8_t>(rng());
            break;
        case 4:  // noise, sometimes longer than one buffer
            set.assign(1 + rng() % 300, 0);
            for (auto& b : set)
                b = static_cast<std::uint8_t>(rng());
            if (rng() % 2) set[0] = 0xF0;
            break;
        default:  // right start and end, anything between, any length
            set.assign(8 + rng() % 12, 0);
            for (auto& b : set)
                b = static_cast<std::uint8_t>(rng());
            set[0] = 0xF0;
            set[1] = 0x7F;
            set[5] = 0x06;
            set.back() = 0xF7;
            break;
    }
    return set;
}

class FuzzTest : public PortFixture {};

TEST_F(FuzzTest, RandomInputOnBothPortsSendsOnlyValidMidi) {
    SetTickSource(nullptr);  // real time, so feedback passes the hold-off now and then
    SetConsoleCommandSender(CountCommand);
    g_page_inits = 0;
    StartDispatcher();

    constexpr int kSurfaceMessages = 40000;
    constexpr int kConsoleMessages = 6000;
    constexpr int kListenerEvents = 3000;

    std::thread surface([this] {  // the surface input's own callback thread
        std::mt19937 rng(1);
        for (int i = 0; i < kSurfaceMessages; ++i) {
            if (rng() % 8 == 0) {  // a whole fader move, any fader number, any channel
                const std::uint32_t status = 0xB0 + rng() % 16;
                for (std::uint32_t controller : {99u, 98u, 6u, 38u}) {
                    driver_.DeliverNow(kSurface, midi::kMimData,
                                       status | controller << 8 | std::uint32_t{Data(rng)} << 16,
                                       0);
                }
                continue;
            }
            driver_.DeliverNow(kSurface, rng() % 50 ? midi::kMimData : rng() % 0x3D0,
                               RandomShort(rng), rng());
        }
    });
    std::thread listener([] {  // page changes and odd records from other producers
        std::mt19937 rng(3);
        for (int i = 0; i < kListenerEvents; ++i) {
            PostEvent([&rng](ControlEvent& e) {
                if (rng() % 2) {
                    e.NewPage = static_cast<std::int16_t>(static_cast<int>(rng() % 1010) - 5);
                } else {
                    e.FeedbackRequested = rng() % 2;
                    e.FeedbackFader = static_cast<std::int8_t>(rng());
                    e.FeedbackValue = static_cast<std::int16_t>(rng());
                    e.CoarseRequested = rng() % 2;
                    e.CoarseFader = static_cast<std::int8_t>(rng());
                    e.CoarseValue = static_cast<std::int16_t>(rng());
                    e.ForwardMessage = rng() % 2 ? static_cast<std::uint32_t>(rng()) : 0;
                    e.MscRequested = rng() % 2;
                    e.MscPage = static_cast<std::int16_t>(rng() % 2 ? rng() % 12 : rng());
                    e.MscFader = static_cast<std::int8_t>(rng());
                    e.MscValue = static_cast<std::int16_t>(rng());
                }
            });
            if (i % 64 == 0) std::this_thread::yield();
        }
    });
    {  // the console input, delivered on the driver's thread
        std::mt19937 rng(2);
        for (int i = 0; i < kConsoleMessages; ++i) {
            if (rng() % 3) {
                driver_.InjectSysEx(kConsole, RandomSysEx(rng));
            } else {
                driver_.InjectShort(kConsole, RandomShort(rng));
            }
        }
    }
    surface.join();
    listener.join();
    WaitHandled();
    StopDispatcher();

    EXPECT_GT(g_page_inits.load(), 0);
    const auto sent = driver_.AllSent();
    ASSERT_FALSE(sent.empty());
    size_t msc = 0;
    for (const auto& s : sent) {
        ASSERT_FALSE(s.bytes.empty());
        if (s.long_message) {
            ASSERT_EQ(s.device, kConsole);
            ASSERT_EQ(s.bytes.size(), 11u);
            ASSERT_EQ(s.bytes.front(), 0xF0);
            ASSERT_EQ(s.bytes.back(), 0xF7);
            for (size_t i = 1; i + 1 < s.bytes.size(); ++i)
                ASSERT_LT(s.bytes[i], 0x80) << i;
            ++msc;
            continue;
        }
        const std::uint8_t kind = s.bytes[0] & 0xF0;
        if (s.device == kSurface) {
            ASSERT_TRUE(s.bytes[0] == 0xB9 || s.bytes[0] == 0xBF) << int{s.bytes[0]};
        } else {
            // Notes from the inputs; other producers may forward any channel message.
            ASSERT_TRUE(kind >= 0x80 && kind <= 0xE0) << int{s.bytes[0]};
        }
        for (size_t i = 1; i < s.bytes.size(); ++i)
            ASSERT_LT(s.bytes[i], 0x80) << int{s.bytes[0]};
    }
    EXPECT_GT(msc, 0u);
    // Every SysEx buffer went back to the driver.
    EXPECT_EQ(driver_.QueuedBuffers(kConsole), static_cast<size_t>(kBuffers));
}

}  // namespace
}  // namespace surfmix
