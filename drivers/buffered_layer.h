// What the two Linux layers (the ALSA sequencer, JACK) share: both keep their
// input buffers in an InputPort and send synchronously or into a ring of their own, so the
// header rules of the system's MIDI functions, and the port operations that only pass on to the
// input port, are theirs to keep, and the same for both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/counts.h"
#include "drivers/device_platform.h"
#include "drivers/input_port.h"
#include "midi/device.h"

namespace surfmix::midi {

class BufferedLayer : public MidiDriver {
  public:
    MidiResult InStart(MidiHandle port) override {
        auto p = Input(port);
        return p ? p->Start() : kErrorInvalHandle;
    }
    MidiResult InStop(MidiHandle port) override {
        auto p = Input(port);
        return p ? p->Stop() : kErrorInvalHandle;
    }
    MidiResult InReset(MidiHandle port) override {
        auto p = Input(port);
        return p ? p->Reset() : kErrorInvalHandle;
    }

    MidiResult InPrepareHeader(MidiHandle port, MidiHeader* header) override {
        if (!Input(port)) return kErrorInvalHandle;
        if (header == nullptr || header->lpData == nullptr) return kErrorInvalParam;
        UpdateHeaderFlags(header, kHeaderPrepared, 0);
        return kNoError;
    }
    MidiResult InAddBuffer(MidiHandle port, MidiHeader* header) override {
        auto p = Input(port);
        if (!p) return kErrorInvalHandle;
        if (header == nullptr || header->lpData == nullptr) return kErrorInvalParam;
        if ((HeaderFlags(header) & kHeaderPrepared) == 0) return kErrorUnprepared;
        return p->AddBuffer(header);
    }
    MidiResult InUnprepareHeader(MidiHandle port, MidiHeader* header) override {
        if (!Input(port)) return kErrorInvalHandle;
        return Unprepare(header);
    }

    MidiResult OutShortMsg(MidiHandle port, std::uint32_t message) override {
        unsigned char bytes[3];
        const std::size_t n = ShortMessageLength(message & 0xFF);
        for (std::size_t i = 0; i < n; ++i)
            bytes[i] = (message >> (8 * i)) & 0xFF;
        return Send(port, bytes, n);
    }
    MidiResult OutPrepareHeader(MidiHandle port, MidiHeader* header) override {
        if (!HasOutput(port)) return kErrorInvalHandle;
        if (header == nullptr) return kErrorInvalParam;
        UpdateHeaderFlags(header, kHeaderPrepared, 0);
        return kNoError;
    }
    MidiResult OutLongMsg(MidiHandle port, MidiHeader* header) override {
        if (!HasOutput(port)) return kErrorInvalHandle;
        if (header == nullptr || header->lpData == nullptr) return kErrorInvalParam;
        if ((HeaderFlags(header) & kHeaderPrepared) == 0) return kErrorUnprepared;
        if (HeaderFlags(header) & kHeaderInQueue) return kErrorStillPlaying;
        UpdateHeaderFlags(header, 0, kHeaderDone);
        MidiResult r = Send(port, reinterpret_cast<const unsigned char*>(header->lpData),
                            header->dwBufferLength);
        // Sent, or copied into the port's own ring: the header is free again at once.
        UpdateHeaderFlags(header, kHeaderDone, 0);
        return r;
    }
    MidiResult OutUnprepareHeader(MidiHandle port, MidiHeader* header) override {
        if (!HasOutput(port)) return kErrorInvalHandle;
        return Unprepare(header);
    }

    std::string ErrorText(MidiResult code) override { return LinuxErrorText(code); }

  protected:
    // A message the layer drops in a send: the sender's count learns why (core/counts.h), and
    // the call answers `result`.
    static MidiResult DropSend(Drop why, MidiResult result = kNoError) {
        NoteSendDropped(why);
        return result;
    }

    // The input port behind a handle, or nothing.
    virtual std::shared_ptr<InputPort> Input(MidiHandle port) = 0;
    virtual bool HasOutput(MidiHandle port) = 0;
    // One whole message to an open output.
    virtual MidiResult Send(MidiHandle port, const unsigned char* bytes, std::size_t n) = 0;

  private:
    static MidiResult Unprepare(MidiHeader* header) {
        if (header == nullptr) return kErrorInvalParam;
        if (HeaderFlags(header) & kHeaderInQueue) return kErrorStillPlaying;
        UpdateHeaderFlags(header, 0, kHeaderPrepared);
        return kNoError;
    }
};

}  // namespace surfmix::midi
