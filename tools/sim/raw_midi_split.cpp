// Cutting a raw MIDI byte stream into messages, for the simulator's raw MIDI transport.
#include "tools/sim/midi_sim.h"

namespace surfmix::sim {

void RawMidiSplitter::Feed(std::uint8_t byte, const std::function<void(const Bytes&)>& out) {
    if (byte >= 0xF8) {  // real-time: a message of its own, even inside another
        out(Bytes{byte});
        return;
    }
    if (in_sysex_) {
        if (byte < 0x80) {
            message_.push_back(byte);
            return;
        }
        in_sysex_ = false;
        if (byte == 0xF7) {
            message_.push_back(byte);
            out(message_);
            message_.clear();
            return;
        }
        message_.clear();  // cut short by a status byte, which is taken below
    }
    if (byte >= 0x80) {
        message_.assign(1, byte);
        if (byte == 0xF0) {
            in_sysex_ = true;
            running_ = 0;
            return;
        }
        running_ = byte < 0xF0 ? byte : 0;
        needed_ = Length(byte);
    } else {
        if (message_.empty()) {
            if (running_ == 0) return;  // a stray data byte
            message_.assign(1, running_);
            needed_ = Length(running_);
        }
        message_.push_back(byte);
    }
    if (message_.size() >= needed_) {
        out(message_);
        message_.clear();
    }
}

std::size_t RawMidiSplitter::Length(std::uint8_t status) {
    switch (status & 0xF0) {
        case 0xC0:
        case 0xD0:
            return 2;
        case 0xF0:
            return status == 0xF1 || status == 0xF3 ? 2 : status == 0xF2 ? 3 : 1;
        default:
            return 3;
    }
}

}  // namespace surfmix::sim
