// The simulator's raw MIDI transport (Linux): a peer on a /dev/snd/midiC*D* device, such as the
// far side of a USB MIDI gadget or of a virtual raw MIDI card, whose other side the bridge sees
// on the ALSA sequencer. The device is a byte stream both ways, so what comes in is cut into
// messages here (running status included: the sequencer's raw MIDI side uses it).
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "tools/sim/midi_sim.h"

namespace surfmix::sim {

namespace {

class RawMidiPorts : public MidiPorts {
  public:
    ~RawMidiPorts() override {
        if (wake_ >= 0) {
            const std::uint64_t one = 1;
            (void)!write(wake_, &one, sizeof one);
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
        if (wake_ >= 0) close(wake_);
    }

    bool Open(const std::string& device, ReceiveHandler handler, std::string* error) {
        fd_ = open(device.c_str(), O_RDWR | O_CLOEXEC);
        wake_ = eventfd(0, EFD_CLOEXEC);
        if (fd_ < 0 || wake_ < 0) {
            if (error) *error = "cannot open " + device + ": " + std::strerror(errno);
            return false;
        }
        handler_ = std::move(handler);
        reader_ = std::thread([this] { Read(); });
        return true;
    }

    void Send(const Bytes& message) override {
        std::lock_guard<std::mutex> hold(send_mutex_);
        std::size_t done = 0;
        while (done < message.size()) {
            const ssize_t n = write(fd_, message.data() + done, message.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the device went away
            done += static_cast<std::size_t>(n);
        }
    }

  private:
    void Read() {
        std::uint8_t buf[256];
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        const auto deliver = [this](const Bytes& m) {
            if (handler_) handler_(m, Clock::now(), 0);
        };
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;  // unplugged
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return;
            for (ssize_t i = 0; i < n; ++i)
                splitter_.Feed(buf[i], deliver);
        }
    }

    int fd_ = -1;
    int wake_ = -1;
    ReceiveHandler handler_;
    RawMidiSplitter splitter_;
    std::mutex send_mutex_;
    std::thread reader_;
};

}  // namespace

std::unique_ptr<MidiPorts> OpenRawMidiPorts(const std::string& device, ReceiveHandler handler,
                                            std::string* error) {
    auto ports = std::make_unique<RawMidiPorts>();
    if (!ports->Open(device, std::move(handler), error)) return nullptr;
    return ports;
}

}  // namespace surfmix::sim
