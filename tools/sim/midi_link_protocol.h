// The simulator's MIDI link: how the Windows test MIDI driver (tests/winmm_driver, a winmm.dll
// that Surfmix.exe loads under Wine in the tests) gets its devices and its traffic from the
// simulator, over loopback TCP. Plain bytes, no platform code: both ends include this header.
//
// The simulator listens on 127.0.0.1; the driver connects to the port in the environment
// variable SURFMIX_SIM_MIDI_PORT (default kDefaultPort) and reconnects while the program runs.
//
// Every frame: u32 length | u8 type | payload. The length counts the type byte and the payload
// (at most kMaxFrame). Integers are little-endian; a name is u8 length + bytes (at most 31).
//
// simulator -> driver
//   kDevices    u16 n | n x {u32 id, u8 flags, name}   the input devices (the bridge reads them)
//               u16 m | m x {u32 id, u8 flags, name}   the output devices (the bridge writes them)
//               The whole list, sent on connect and after every change. Ids are never reused,
//               so a device added again is a new device. Flag kRefusesOpen: opening it fails
//               as for a device another program holds.
//   kInput      u32 device id | u32 sequence | bytes   one short message, or one whole SysEx
//               (F0 ... F7); a SysEx without its F7 comes back to the bridge as an error.
//               A sequence other than 0 asks for a kDelivered stamp.
//   kCableTime  u32 microseconds                       how long each long output message takes
//               to play from now on, one after another (0, the start: done a moment later, on
//               the driver's completion thread). A slow cable, as a hardware console's.
// driver -> simulator
//   kHello      u32 process id
//   kOpened     u8 direction | u32 device id           a port was opened (direction 0 input,
//   kClosed     u8 direction | u32 device id            1 output) or closed
//   kOutput     u32 device id | u64 stamp | bytes      what the bridge sent: one short message
//               or one long message; the stamp is taken when the bridge handed it over
//   kDelivered  u32 sequence | u64 stamp               the input was handed to the callback
//   kDropped    u32 device id | u32 bytes              SysEx lost: no buffer was queued for it
//   kCallFailed u32 code | name                        a MIDI call the bridge made failed
// Stamps are nanoseconds of the driver's one monotonic clock, so differences between them are
// the bridge's own time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace surfmix::sim::link {

inline constexpr std::uint16_t kDefaultPort = 30100;
inline constexpr const char* kPortVariable = "SURFMIX_SIM_MIDI_PORT";
inline constexpr std::uint32_t kMaxFrame = 1 << 16;

enum FrameType : std::uint8_t {
    kDevices = 0x01,
    kInput = 0x02,
    kCableTime = 0x03,
    kHello = 0x81,
    kOpened = 0x82,
    kClosed = 0x83,
    kOutput = 0x84,
    kDelivered = 0x85,
    kDropped = 0x86,
    kCallFailed = 0x87,
};

inline constexpr std::uint8_t kRefusesOpen = 0x01;
inline constexpr std::uint8_t kDirectionIn = 0;
inline constexpr std::uint8_t kDirectionOut = 1;

struct Device {
    std::uint32_t id = 0;
    std::uint8_t flags = 0;
    std::string name;
};

// Builds one frame.
class Writer {
  public:
    explicit Writer(FrameType type) : bytes_(5, 0) { bytes_[4] = type; }
    Writer& U8(std::uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    Writer& U16(std::uint16_t v) { return Int(v, 2); }
    Writer& U32(std::uint32_t v) { return Int(v, 4); }
    Writer& U64(std::uint64_t v) { return Int(v, 8); }
    Writer& Name(const std::string& s) {
        std::size_t n = s.size() > 31 ? 31 : s.size();
        U8(static_cast<std::uint8_t>(n));
        bytes_.insert(bytes_.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
        return *this;
    }
    Writer& Bytes(const std::uint8_t* p, std::size_t n) {
        bytes_.insert(bytes_.end(), p, p + n);
        return *this;
    }
    // The finished frame, length filled in.
    const std::vector<std::uint8_t>& Frame() {
        std::uint32_t n = static_cast<std::uint32_t>(bytes_.size() - 4);
        for (int i = 0; i < 4; ++i)
            bytes_[i] = static_cast<std::uint8_t>(n >> (8 * i));
        return bytes_;
    }

  private:
    Writer& Int(std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i)
            bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    std::vector<std::uint8_t> bytes_;
};

// Reads one frame's payload; every read past the end fails the reader, never the caller.
class Reader {
  public:
    Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    bool ok() const { return ok_; }
    std::size_t Left() const { return n_ - at_; }
    std::uint8_t U8() { return static_cast<std::uint8_t>(Int(1)); }
    std::uint16_t U16() { return static_cast<std::uint16_t>(Int(2)); }
    std::uint32_t U32() { return static_cast<std::uint32_t>(Int(4)); }
    std::uint64_t U64() { return Int(8); }
    std::string Name() {
        std::size_t n = U8();
        if (!ok_ || Left() < n) return Fail(), std::string();
        std::string s(reinterpret_cast<const char*>(p_ + at_), n);
        at_ += n;
        return s;
    }
    std::vector<std::uint8_t> Rest() {
        std::vector<std::uint8_t> v(p_ + at_, p_ + n_);
        at_ = n_;
        return v;
    }

  private:
    void Fail() { ok_ = false, at_ = n_; }
    std::uint64_t Int(int width) {
        if (Left() < static_cast<std::size_t>(width)) return Fail(), 0;
        std::uint64_t v = 0;
        for (int i = 0; i < width; ++i)
            v |= static_cast<std::uint64_t>(p_[at_ + i]) << (8 * i);
        at_ += static_cast<std::size_t>(width);
        return v;
    }
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// Takes whole frames off the front of a receive buffer: returns the type and payload of the
// next one, or false when it has not fully arrived. *bad is set for a length no frame can have.
inline bool NextFrame(std::vector<std::uint8_t>& buffer, std::size_t* consumed, FrameType* type,
                      const std::uint8_t** payload, std::size_t* length, bool* bad) {
    *bad = false;
    std::size_t at = *consumed;
    if (buffer.size() - at < 4) return false;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
        n |= static_cast<std::uint32_t>(buffer[at + i]) << (8 * i);
    if (n == 0 || n > kMaxFrame) {
        *bad = true;
        return false;
    }
    if (buffer.size() - at - 4 < n) return false;
    *type = static_cast<FrameType>(buffer[at + 4]);
    *payload = buffer.data() + at + 5;
    *length = n - 1;
    *consumed = at + 4 + n;
    return true;
}

}  // namespace surfmix::sim::link
