// The bytes of every MIDI message the bridge sends, as pure builders, and the send operations
// that put them on the ports. Every sender runs on the dispatcher thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace surfmix {

inline constexpr int kMscSetLength = 11;
// How long SendMscSet waits for the driver to hand the long-message header back.
inline constexpr int kLongMessageWaitMs = 100;

// Surface fader level (14 bits, usable range low..high) scaled to the console's 0..16383.
int ScaleFaderLevel(int raw, int low, int high, int span);

// Packed note-on: status (0x8F + channel) & 0xFF, then the low 8 bits of note and velocity.
std::uint32_t PackShortMessage(int note, int velocity, int channel);

// True for a channel message (status 0x80..0xEF) whose data bytes are below 0x80; a message that
// fails this is never handed to a driver.
bool ShortMessageValid(std::uint32_t message);

// Control change on channel 16: controller & 0x7F, upper 7 bits of the signed level.
std::uint32_t EncodeCoarse(int controller, int level);

// The four channel-10 NRPN controller messages that move motor fader `fader` to `level`.
// Empty when a data byte would not fit 7 bits (fader outside 0..127, level outside 0..16383).
std::optional<std::array<std::uint32_t, 4>> EncodeSurfaceNrpn(int fader, int level);

// The console reads a SET's first control byte as the executor on a page (executor 1 = 0) and the
// second as the page (page 1 = 1); both are 7-bit data bytes.
inline constexpr int kLastMscPage = 127;

// The 11-byte MSC SET for executor `fader` (1-based) of `page`: control bytes fader - 1 and page.
// Empty for a fader outside 1..128 and a page outside 1..127: those have no 7-bit byte, and a
// wrapped or masked one would move another executor.
std::optional<std::array<std::uint8_t, kMscSetLength>> EncodeMscSet(int page, int fader, int level,
                                                                    std::uint8_t device_id,
                                                                    std::uint8_t command_format);

// --- senders (dispatcher thread) ---

// Short message to ConsoleMidiOut. Always 0.
int MA_Send_MIDI(std::uint32_t message);
// Coarse controller message to SurfaceOut: 0 sent, 1 failed.
int BCF_Send_MIDI(int controller, int level);
// Four NRPN messages to SurfaceOut, counted as one motor level sent or dropped (core/counts.h).
void SendSurfaceNrpn(int fader, int level);
// MSC SET to ConsoleMidiOut through MscOutHeader, counted as one surface move sent or dropped.
// Sends nothing when the port is closed, the fader is below 1, page or fader have no control
// byte (a page above 127 is traced, once a page), or the driver still holds the header from an
// earlier message.
void SendMscSet(std::int16_t page, std::int16_t fader, std::int16_t level);

// With MSC_OUT_DEV on the network the console has no MIDI output: each SET goes to this sender
// instead, as the bytes a cable would carry, and notes go nowhere (said once). Installed by the
// program before the dispatcher starts; nullptr puts the MIDI output back.
using MscNetworkSender = void (*)(const std::uint8_t* sysex, std::size_t length);
void SetMscNetworkSender(MscNetworkSender sender);

// Forgets a long message still held by the driver, the network sender and the pages traced as
// unreachable (tests; a fresh run after the ports closed).
void ResetMscSender();

}  // namespace surfmix
