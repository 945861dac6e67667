// The Linux MIDI driver: the ALSA sequencer's devices first, then JACK's, in one index space
// (the order discovery and the stored device names rely on). Each part gives handles from its
// own range, so a handle tells which part owns the port.
#include <memory>

#include "drivers/device_platform.h"

namespace surfmix::midi {
namespace {

constexpr MidiHandle kAlsaHandles = 0x5100;
constexpr MidiHandle kJackHandles = 0x100000;  // far above any ALSA handle a run can reach

// Joins the two parts behind one interface. Calls by index compare against the current ALSA count
// and subtract it for JACK: with 2 ALSA inputs, index 3 is JACK's input 1. Should the ALSA count
// become 3, the same index means JACK's input 0, so an index holds only while the listing does.
// Calls by handle don't depend on the counts.
class LinuxDriver : public MidiDriver {
  public:
    LinuxDriver() : alsa_(MakeAlsaDriver(kAlsaHandles)), jack_(MakeJackDriver(kJackHandles)) {}

    unsigned InCount() override { return alsa_->InCount() + jack_->InCount(); }
    unsigned OutCount() override { return alsa_->OutCount() + jack_->OutCount(); }

    std::string InName(int index) override {
        const int alsa = static_cast<int>(alsa_->InCount());
        return index < alsa ? alsa_->InName(index) : jack_->InName(index - alsa);
    }
    std::string OutName(int index) override {
        // With no ALSA outputs the test 0 < 0 fails, so the mapper falls through to JACK's output
        // 0.
        if (index == kMidiMapper) index = 0;  // the mapper is the first output device
        const int alsa = static_cast<int>(alsa_->OutCount());
        return index < alsa ? alsa_->OutName(index) : jack_->OutName(index - alsa);
    }

    // The role arrives before the index that picks a part, so both have to be told.
    void SetNextPortRole(const std::string& role) override {
        alsa_->SetNextPortRole(role);
        jack_->SetNextPortRole(role);
    }

    MidiResult InOpen(MidiHandle* port, int index, MidiInCallback callback,
                      std::uintptr_t instance) override {
        // A negative index is below any ALSA count and would otherwise be passed to the ALSA part.
        // An index too high for both lists goes on to JACK, reduced by the ALSA count, and is left
        // for that part to judge.
        if (index < 0) return kErrorBadDevice;
        const int alsa = static_cast<int>(alsa_->InCount());
        return index < alsa ? alsa_->InOpen(port, index, callback, instance)
                            : jack_->InOpen(port, index - alsa, callback, instance);
    }
    MidiResult InStart(MidiHandle port) override { return Of(port).InStart(port); }
    MidiResult InStop(MidiHandle port) override { return Of(port).InStop(port); }
    MidiResult InReset(MidiHandle port) override { return Of(port).InReset(port); }
    MidiResult InClose(MidiHandle port) override { return Of(port).InClose(port); }
    MidiResult InPrepareHeader(MidiHandle port, MidiHeader* header) override {
        return Of(port).InPrepareHeader(port, header);
    }
    MidiResult InAddBuffer(MidiHandle port, MidiHeader* header) override {
        return Of(port).InAddBuffer(port, header);
    }
    MidiResult InUnprepareHeader(MidiHandle port, MidiHeader* header) override {
        return Of(port).InUnprepareHeader(port, header);
    }

    MidiResult OutOpen(MidiHandle* port, int index) override {
        // Replaced ahead of the range test, so that the mapper's value is never judged as an
        // ordinary index.
        if (index == kMidiMapper) index = 0;
        if (index < 0) return kErrorBadDevice;
        const int alsa = static_cast<int>(alsa_->OutCount());
        return index < alsa ? alsa_->OutOpen(port, index) : jack_->OutOpen(port, index - alsa);
    }
    MidiResult OutClose(MidiHandle port) override { return Of(port).OutClose(port); }
    MidiResult OutShortMsg(MidiHandle port, std::uint32_t message) override {
        return Of(port).OutShortMsg(port, message);
    }
    MidiResult OutPrepareHeader(MidiHandle port, MidiHeader* header) override {
        return Of(port).OutPrepareHeader(port, header);
    }
    MidiResult OutLongMsg(MidiHandle port, MidiHeader* header) override {
        return Of(port).OutLongMsg(port, header);
    }
    MidiResult OutUnprepareHeader(MidiHandle port, MidiHeader* header) override {
        return Of(port).OutUnprepareHeader(port, header);
    }
    bool OutWaitDone(MidiHandle port, MidiHeader* header,
                     std::chrono::microseconds timeout) override {
        return Of(port).OutWaitDone(port, header, timeout);
    }

    std::string ErrorText(MidiResult code) override { return LinuxErrorText(code); }

    // Both parts are asked every time, so neither keeps old news for later.
    DeviceNews TakeDeviceNews() override {
        const DeviceNews alsa = alsa_->TakeDeviceNews();
        const DeviceNews jack = jack_->TakeDeviceNews();
        // The stronger news wins, in the order returned, changed, unknown, none. ALSA kChanged
        // with JACK kReturned gives kReturned; ALSA kNone with JACK kUnknown gives kUnknown, so
        // one part's quiet doesn't hide the other's doubt.
        if (alsa == DeviceNews::kReturned || jack == DeviceNews::kReturned) {
            return DeviceNews::kReturned;
        }
        if (alsa == DeviceNews::kChanged || jack == DeviceNews::kChanged) {
            return DeviceNews::kChanged;
        }
        if (alsa == DeviceNews::kUnknown || jack == DeviceNews::kUnknown) {
            return DeviceNews::kUnknown;
        }
        return DeviceNews::kNone;
    }
    bool PortAlive(MidiHandle port) override { return Of(port).PortAlive(port); }
    bool PortHeld(MidiHandle port) override { return Of(port).PortHeld(port); }

  private:
    // One comparison routes every handle: 0x5101 is below 0x100000 and goes to ALSA, 0x100002 goes
    // to JACK. Nothing here checks that the handle is open; a stale or zero one still reaches a
    // part, which has to answer for it.
    MidiDriver& Of(MidiHandle port) { return port >= kJackHandles ? *jack_ : *alsa_; }

    // Neither pointer is tested before use, so both Make functions must return an object; a part
    // without devices has to report a count of 0. Destruction runs in reverse, JACK first.
    std::unique_ptr<MidiDriver> alsa_;
    std::unique_ptr<MidiDriver> jack_;
};

}  // namespace

// Each call builds its own pair of parts from the same handle bases, so a handle is meaningful
// only to the driver that gave it.
std::unique_ptr<MidiDriver> MakeLinuxMidiDriver() {
    return std::make_unique<LinuxDriver>();
}

// BufferedLayer answers with this text too, so a code reads the same whichever part returned it. A
// code not listed keeps its number: 999 gives "Undetermined MIDI error 999."
std::string LinuxErrorText(MidiResult code) {
    switch (code) {
        case kNoError:
            return "The specified command was carried out.";
        case kErrorBadDevice:
            return "The specified device identifier is out of range.";
        case kErrorAllocated:
            return "The specified resource is already allocated.";
        case kErrorInvalHandle:
            return "The specified device handle is invalid.";
        case kErrorNoDriver:
            return "No device driver is present.";
        case kErrorNoMem:
            return "Unable to allocate or lock memory.";
        case kErrorInvalParam:
            return "An invalid parameter was passed.";
        case kErrorUnprepared:
            return "The header has not been prepared.";
        case kErrorStillPlaying:
            return "Buffers are still queued.";
        case kErrorNotReady:
            return "The device is not ready.";
        default:
            return "Undetermined MIDI error " + std::to_string(code) + ".";
    }
}

}  // namespace surfmix::midi
