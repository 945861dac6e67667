// The test MIDI driver itself, loaded as a library and driven through its exports against the
// simulator's link: it must refuse what the system refuses and hand buffers back as the system
// does, or the system tests would pass a bridge that misuses winmm.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/sim/midi_link_host.h"
#include "tools/sim/midi_link_protocol.h"

namespace {

using namespace std::chrono_literals;
using surfmix::sim::Bytes;
using surfmix::sim::Clock;

#pragma pack(push, 1)
struct Header {
    char* lpData = nullptr;
    DWORD dwBufferLength = 0;
    DWORD dwBytesRecorded = 0;
    DWORD_PTR dwUser = 0;
    DWORD dwFlags = 0;
    Header* lpNext = nullptr;
    DWORD_PTR reserved = 0;
    DWORD dwOffset = 0;
    DWORD_PTR dwReserved[8] = {};
};
struct InCaps {
    WORD wMid, wPid;
    UINT vDriverVersion;
    CHAR szPname[32];
    DWORD dwSupport;
};
#pragma pack(pop)

constexpr UINT kDone = 1, kPrepared = 2, kInQueue = 4;
constexpr UINT kMimOpen = 0x3C1, kMimClose = 0x3C2, kMimData = 0x3C3, kMimLongData = 0x3C4,
               kMimLongError = 0x3C6;
constexpr UINT kMomDone = 0x3C9;
constexpr DWORD kCallbackFunction = 0x30000;

using Callback = void(CALLBACK*)(void*, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);
using NumDevs = UINT(WINAPI*)();
using InCapsFn = UINT(WINAPI*)(UINT_PTR, InCaps*, UINT);
using OpenFn = UINT(WINAPI*)(void**, UINT, DWORD_PTR, DWORD_PTR, DWORD);
using HandleFn = UINT(WINAPI*)(void*);
using HeaderFn = UINT(WINAPI*)(void*, Header*, UINT);
using ShortFn = UINT(WINAPI*)(void*, DWORD);

struct Notice {
    UINT message;
    DWORD_PTR param1;
    DWORD thread;
    DWORD bytes;  // dwBytesRecorded of a returned header
    DWORD flags;  // its flags
};

std::mutex g_mutex;
std::vector<Notice> g_notices;

void CALLBACK Record(void*, UINT message, DWORD_PTR, DWORD_PTR param1, DWORD_PTR) {
    Notice n{message, param1, GetCurrentThreadId(), 0, 0};
    if (message == kMimLongData || message == kMimLongError) {
        auto* h = reinterpret_cast<Header*>(param1);
        n.bytes = h->dwBytesRecorded;
        n.flags = h->dwFlags;
    }
    std::lock_guard<std::mutex> hold(g_mutex);
    g_notices.push_back(n);
}

// An output's callback that makes a winmm call from inside (forbidden) and a send (allowed).
void CALLBACK CallsInside(void* port, UINT message, DWORD_PTR, DWORD_PTR param1, DWORD_PTR p2) {
    Record(port, message, 0, param1, p2);
    if (message != kMomDone) return;
    auto driver = GetModuleHandleA("surfmix-test-midi-driver.dll");
    reinterpret_cast<UINT(WINAPI*)()>(
        reinterpret_cast<void*>(GetProcAddress(driver, "midiInGetNumDevs")))();
    reinterpret_cast<UINT(WINAPI*)(void*, DWORD)>(
        reinterpret_cast<void*>(GetProcAddress(driver, "midiOutShortMsg")))(port, 0x7F05BF);
}

std::vector<Notice> Notices() {
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_notices;
}

template <typename Predicate>
bool Eventually(Predicate p, std::chrono::milliseconds limit = 3000ms) {
    auto end = Clock::now() + limit;
    while (!p()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class WinmmDriverTest : public ::testing::Test {
  protected:
    static inline surfmix::sim::MidiLinkHost* link_ = nullptr;
    static inline std::unique_ptr<surfmix::sim::MidiPorts> device_;
    static inline std::unique_ptr<surfmix::sim::MidiPorts> held_;
    static inline std::mutex out_mutex_;
    static inline std::vector<Bytes> out_;
    static inline HMODULE dll_ = nullptr;

    static void SetUpTestSuite() {
        link_ = new surfmix::sim::MidiLinkHost;
        std::string error;
        ASSERT_TRUE(link_->Start(0, &error)) << error;
        device_ = link_->Open("Cable 1", "Cable 1", [](const Bytes& m, Clock::time_point, auto) {
            std::lock_guard<std::mutex> hold(out_mutex_);
            out_.push_back(m);
        });
        held_ = link_->Open("Held", "", nullptr);
        link_->SetRefusesOpen("Held", true);
        SetEnvironmentVariableA(surfmix::sim::link::kPortVariable,
                                std::to_string(link_->Port()).c_str());
        // A copy under another name: loaded by its path, whatever Wine's own winmm does.
        char temp[MAX_PATH] = {};
        GetTempPathA(sizeof temp, temp);
        std::string copy = std::string(temp) + "surfmix-test-midi-driver.dll";
        std::string built = SURFMIX_TEST_DRIVER;
        if (built[0] == '/') built = "Z:" + built;
        ASSERT_TRUE(CopyFileA(built.c_str(), copy.c_str(), FALSE));
        dll_ = LoadLibraryA(copy.c_str());
        ASSERT_NE(dll_, nullptr);
    }

    static void TearDownTestSuite() {
        // The driver's threads live to the process end; the link goes down under them.
        held_.reset();
        device_.reset();
        delete link_;
    }

    template <typename F>
    static F Fn(const char* name) {
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll_, name)));
    }

    void SetUp() override {
        std::lock_guard<std::mutex> hold(g_mutex);
        g_notices.clear();
    }

    void* OpenIn() {
        void* h = nullptr;
        EXPECT_EQ(Fn<OpenFn>("midiInOpen")(&h, 0, reinterpret_cast<DWORD_PTR>(&Record), 0,
                                           kCallbackFunction),
                  0u);
        return h;
    }
};

TEST_F(WinmmDriverTest, ListsTheSimulatorsDevicesAndRefusesWhatIsHeld) {
    EXPECT_EQ(Fn<NumDevs>("midiInGetNumDevs")(), 2u);
    EXPECT_EQ(Fn<NumDevs>("midiOutGetNumDevs")(), 1u);
    InCaps caps{};
    EXPECT_EQ(Fn<InCapsFn>("midiInGetDevCapsA")(0, &caps, sizeof caps), 0u);
    EXPECT_STREQ(caps.szPname, "Cable 1");
    EXPECT_EQ(Fn<InCapsFn>("midiInGetDevCapsA")(2, &caps, sizeof caps), 2u);  // bad device id
    void* h = nullptr;
    auto open = Fn<OpenFn>("midiInOpen");
    EXPECT_EQ(open(&h, 1, 0, 0, 0), 4u);  // held by another program
    h = OpenIn();
    void* again = nullptr;
    EXPECT_EQ(open(&again, 0, 0, 0, 0), 4u);  // open already
    EXPECT_EQ(Fn<HandleFn>("midiInClose")(h), 0u);
    EXPECT_EQ(Fn<HandleFn>("midiInClose")(h), 5u);  // no longer a handle
    auto n = Notices();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].message, kMimOpen);
    EXPECT_EQ(n[1].message, kMimClose);
    EXPECT_EQ(n[1].thread, GetCurrentThreadId());  // inside the close call
}

TEST_F(WinmmDriverTest, InputBuffersKeepTheSystemsRules) {
    void* h = OpenIn();
    auto prepare = Fn<HeaderFn>("midiInPrepareHeader");
    auto add = Fn<HeaderFn>("midiInAddBuffer");
    auto unprepare = Fn<HeaderFn>("midiInUnprepareHeader");
    char data[3][8] = {};
    Header headers[3];
    for (int i = 0; i < 3; ++i) {
        headers[i].lpData = data[i];
        headers[i].dwBufferLength = 8;
    }
    EXPECT_EQ(add(h, &headers[0], sizeof(Header)), 64u);  // not prepared
    for (Header& hd : headers) {
        EXPECT_EQ(prepare(h, &hd, sizeof(Header)), 0u);
        EXPECT_EQ(add(h, &hd, sizeof(Header)), 0u);
        EXPECT_EQ(hd.dwFlags, kPrepared | kInQueue);
    }
    EXPECT_EQ(add(h, &headers[0], sizeof(Header)), 65u);        // queued already
    EXPECT_EQ(unprepare(h, &headers[0], sizeof(Header)), 65u);  // still queued
    EXPECT_EQ(add(reinterpret_cast<void*>(0x1234), &headers[0], sizeof(Header)), 5u);
    EXPECT_EQ(Fn<HandleFn>("midiInStart")(h), 0u);

    // An 11-byte SysEx fills the first buffer and part of the second, on a driver thread.
    link_->SendStamped("Cable 1", Bytes{0xF0, 0x7F, 0x7F, 2, 1, 6, 3, 1, 0, 0x40, 0xF7}, 2000);
    ASSERT_TRUE(Eventually([] { return Notices().size() >= 3; }));
    auto n = Notices();
    EXPECT_EQ(n[1].message, kMimLongData);
    EXPECT_EQ(n[1].param1, reinterpret_cast<DWORD_PTR>(&headers[0]));
    EXPECT_EQ(n[1].bytes, 8u);
    EXPECT_EQ(n[1].flags, kPrepared | kDone);
    EXPECT_NE(n[1].thread, GetCurrentThreadId());
    EXPECT_EQ(n[2].param1, reinterpret_cast<DWORD_PTR>(&headers[1]));
    EXPECT_EQ(n[2].bytes, 3u);
    EXPECT_EQ(std::string(data[1], 3), std::string("\x00\x40\xF7", 3));
    // A SysEx cut short comes back as an error.
    link_->SendStamped("Cable 1", Bytes{0xF0, 0x7F, 0x01}, 2000);
    ASSERT_TRUE(Eventually([] { return Notices().size() >= 4; }));
    EXPECT_EQ(Notices()[3].message, kMimLongError);
    // With no buffer queued, SysEx is lost and said to be.
    std::uint64_t dropped = link_->DroppedBytes();
    link_->SendStamped("Cable 1", Bytes{0xF0, 0x01, 0xF7}, 300);
    EXPECT_TRUE(Eventually([&] { return link_->DroppedBytes() == dropped + 3; }));
    // Short messages arrive packed.
    link_->SendStamped("Cable 1", Bytes{0x90, 60, 100}, 2000);
    ASSERT_TRUE(Eventually([] { return Notices().size() >= 5; }));
    EXPECT_EQ(Notices()[4].message, kMimData);
    EXPECT_EQ(Notices()[4].param1, 0x643C90u);

    // Reset hands every queued buffer back, done and empty, before it returns.
    EXPECT_EQ(prepare(h, &headers[0], sizeof(Header)), 0u);
    EXPECT_EQ(add(h, &headers[0], sizeof(Header)), 0u);
    EXPECT_EQ(Fn<HandleFn>("midiInClose")(h), 65u);  // a buffer is still queued
    size_t before = Notices().size();
    EXPECT_EQ(Fn<HandleFn>("midiInReset")(h), 0u);
    n = Notices();
    ASSERT_EQ(n.size(), before + 1);
    EXPECT_EQ(n.back().message, kMimLongData);
    EXPECT_EQ(n.back().bytes, 0u);
    EXPECT_EQ(n.back().flags, kPrepared | kDone);
    EXPECT_EQ(unprepare(h, &headers[0], sizeof(Header)), 0u);
    EXPECT_EQ(headers[0].dwFlags, kDone);
    EXPECT_EQ(Fn<HandleFn>("midiInClose")(h), 0u);
}

TEST_F(WinmmDriverTest, LongOutputCompletesLaterAndShortOutputFailsOnceUnplugged) {
    // A slow cable, so the message is seen playing; the setting reaches the driver over the
    // link well within the pause.
    link_->SetCableTime(300000);
    std::this_thread::sleep_for(100ms);
    void* h = nullptr;
    ASSERT_EQ(Fn<OpenFn>("midiOutOpen")(&h, 0, 0, 0, 0), 0u);
    auto prepare = Fn<HeaderFn>("midiOutPrepareHeader");
    auto unprepare = Fn<HeaderFn>("midiOutUnprepareHeader");
    auto send = Fn<HeaderFn>("midiOutLongMsg");
    char bytes[] = {'\xF0', 0x7F, 0x7F, 2, 1, 6, 0, 1, 0, 0, '\xF7'};
    Header hd;
    hd.lpData = bytes;
    hd.dwBufferLength = sizeof bytes;
    EXPECT_EQ(send(h, &hd, sizeof(Header)), 64u);  // not prepared
    EXPECT_EQ(prepare(h, &hd, sizeof(Header)), 0u);
    EXPECT_EQ(send(h, &hd, sizeof(Header)), 0u);
    EXPECT_EQ(hd.dwFlags & (kDone | kInQueue), kInQueue);  // playing
    EXPECT_EQ(unprepare(h, &hd, sizeof(Header)), 65u);     // busy
    EXPECT_EQ(Fn<HandleFn>("midiOutClose")(h), 65u);       // busy
    ASSERT_TRUE(Eventually([&] { return (std::atomic_ref<DWORD>(hd.dwFlags).load() & kDone); }));
    link_->SetCableTime(0);
    EXPECT_EQ(unprepare(h, &hd, sizeof(Header)), 0u);
    ASSERT_TRUE(Eventually([] {
        std::lock_guard<std::mutex> hold(out_mutex_);
        return !out_.empty();
    }));
    {
        std::lock_guard<std::mutex> hold(out_mutex_);
        EXPECT_EQ(out_.back(), Bytes(bytes, bytes + sizeof bytes));
    }
    auto short_msg = Fn<ShortFn>("midiOutShortMsg");
    auto caps = Fn<UINT(WINAPI*)(UINT_PTR, void*, UINT)>("midiOutGetDevCapsA");
    char out_caps[52] = {};
    const auto handle = reinterpret_cast<UINT_PTR>(h);
    EXPECT_EQ(short_msg(h, 0x7F05BF), 0u);
    EXPECT_EQ(caps(handle, out_caps, sizeof out_caps), 0u);
    EXPECT_STREQ(out_caps + 8, "Cable 1");
    link_->SetPresent("Cable 1", false);
    EXPECT_TRUE(Eventually([&] { return Fn<NumDevs>("midiOutGetNumDevs")() == 0; }));
    EXPECT_EQ(short_msg(h, 0x7F05BF), 6u);  // the device is gone; the handle stays
    // The handle's capabilities tell a program so, even with a device of that name back.
    link_->SetPresent("Cable 1", true);
    EXPECT_TRUE(Eventually([&] { return Fn<NumDevs>("midiOutGetNumDevs")() == 1; }));
    EXPECT_EQ(caps(handle, out_caps, sizeof out_caps), 6u);
    // That query is no misuse: unlike the send after it, it is not reported.
    EXPECT_EQ(short_msg(h, 0x7F05BF), 6u);
    auto reported = [](const std::string& call) {
        auto calls = link_->FailedCalls();
        return std::count(calls.begin(), calls.end(), call);
    };
    EXPECT_TRUE(Eventually([&] { return reported("midiOutShortMsg 6") == 2; }));
    EXPECT_EQ(reported("midiOutGetDevCapsA 6"), 0);
    link_->SetPresent("Cable 1", false);
    EXPECT_TRUE(Eventually([&] { return Fn<NumDevs>("midiOutGetNumDevs")() == 0; }));
    EXPECT_EQ(Fn<HandleFn>("midiOutClose")(h), 0u);
    link_->SetPresent("Cable 1", true);
    EXPECT_TRUE(Eventually([&] { return Fn<NumDevs>("midiOutGetNumDevs")() == 1; }));
}

// However a long message is told done (MOM_DONE later, from inside the send, or the flag alone),
// and a reset hands one still playing back done, which lets the close succeed. A winmm call
// from inside a callback is reported; the sends, which the system allows there, are not.
TEST_F(WinmmDriverTest, LongMessagesCompleteAsToldAndCallsInsideCallbacksAreReported) {
    auto open = Fn<OpenFn>("midiOutOpen");
    auto prepare = Fn<HeaderFn>("midiOutPrepareHeader");
    auto send = Fn<HeaderFn>("midiOutLongMsg");
    auto flags = [](Header& hd) { return std::atomic_ref<DWORD>(hd.dwFlags).load(); };
    char bytes[] = {'\xF0', 0x7F, 0x7F, 2, 1, 6, 0, 1, 0, 0, '\xF7'};
    Header hd;
    hd.lpData = bytes;
    hd.dwBufferLength = sizeof bytes;
    auto dones = [] {
        auto n = Notices();
        return std::count_if(n.begin(), n.end(),
                             [](const Notice& x) { return x.message == kMomDone; });
    };
    struct Case {
        const char* mode;
        bool done_on_return;
        bool calls_back;
    };
    for (const Case& c : {Case{"inside", true, true}, Case{"never", false, false}}) {
        SCOPED_TRACE(c.mode);
        SetEnvironmentVariableA("SURFMIX_TEST_MIDI_DONE", c.mode);
        void* h = nullptr;
        ASSERT_EQ(open(&h, 0, reinterpret_cast<DWORD_PTR>(&Record), 0, kCallbackFunction), 0u);
        EXPECT_EQ(prepare(h, &hd, sizeof(Header)), 0u);
        const auto before = dones();
        EXPECT_EQ(send(h, &hd, sizeof(Header)), 0u);
        // Completing later may be at once on a machine that is slow to return from the call, so
        // only the done flag set inside the call is certain.
        if (c.done_on_return) {
            EXPECT_NE(flags(hd) & kDone, 0u);
        }
        EXPECT_TRUE(Eventually([&] { return (flags(hd) & kDone) != 0; }));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(dones() - before, c.calls_back ? 1 : 0);
        EXPECT_EQ(Fn<HandleFn>("midiOutClose")(h), 0u);
    }
    SetEnvironmentVariableA("SURFMIX_TEST_MIDI_DONE", nullptr);

    link_->SetCableTime(5000000);
    std::this_thread::sleep_for(100ms);
    link_->ClearRecords();
    void* h = nullptr;
    ASSERT_EQ(open(&h, 0, reinterpret_cast<DWORD_PTR>(&CallsInside), 0, kCallbackFunction), 0u);
    EXPECT_EQ(prepare(h, &hd, sizeof(Header)), 0u);
    EXPECT_EQ(send(h, &hd, sizeof(Header)), 0u);
    EXPECT_EQ(Fn<HandleFn>("midiOutClose")(h), 65u);  // still playing
    const auto before = Notices().size();
    EXPECT_EQ(Fn<HandleFn>("midiOutReset")(h), 0u);
    EXPECT_EQ(flags(hd) & (kDone | kInQueue), kDone);
    auto n = Notices();
    ASSERT_EQ(n.size(), before + 1);
    EXPECT_EQ(n.back().message, kMomDone);
    EXPECT_EQ(n.back().thread, GetCurrentThreadId());  // inside the reset
    EXPECT_EQ(Fn<HandleFn>("midiOutClose")(h), 0u);
    link_->SetCableTime(0);
    EXPECT_TRUE(Eventually([] {
        auto calls = link_->FailedCalls();
        return std::count(calls.begin(), calls.end(), "inside:midiInGetNumDevs 0") == 1;
    }));
    for (const std::string& call : link_->FailedCalls())
        EXPECT_EQ(call.find("inside:midiOutShortMsg"), std::string::npos);
}

}  // namespace
