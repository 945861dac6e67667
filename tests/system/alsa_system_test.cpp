// The shipped Linux program on the ALSA sequencer of a real kernel, inside the test machine
// (tools/vm/): no JACK server. The surface is a USB gadget the kernel takes for a BCF2000
// (sequencer client "BCF2000", three ports), played through the gadget's own raw MIDI device;
// the console's MIDI interface is a virtual raw MIDI card ("Virtual Raw MIDI 0-0"), played
// through its raw device, or (where it is pulled out) a second USB gadget ("Console MIDI").
// tests/system/vm_alsa_test.sh sets them up and starts a display. Under emulation everything is
// several times slower than on the host: the limits are wide, and the times that matter to an
// operator (a returning surface's faders) are measured from what the bridge sees.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux_bridge.h"
#include "tools/sim/console_model.h"
#include "tools/sim/midi_sim.h"

namespace surfmix::sim {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGadget = "/sys/kernel/config/usb_gadget/bcf2000/UDC";
constexpr const char* kInterfaceGadget = "/sys/kernel/config/usb_gadget/console-midi/UDC";
constexpr const char* kSurfaceDialog = "Select MIDI Devices for Control Surface (IE. BCF-2000)";
constexpr const char* kConsoleDialog = "Select MIDI Devices for MIDI Show Control (IE. MidiYoke)";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The raw MIDI device of the sound card with this id, e.g. "/dev/snd/midiC1D0"; empty when
// there is none.
std::string RawDeviceOfCard(const std::string& id) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/asound/" + id, ec);
    if (ec || target.string().rfind("card", 0) != 0) return "";
    return "/dev/snd/midiC" + target.string().substr(4) + "D0";
}

// The raw MIDI device of the card with this id once it is there and open to us (a gadget's
// comes a moment after it is bound); empty after 30 s without.
std::string AwaitRawDevice(const std::string& id) {
    std::string device;
    const bool there = Eventually(
        [&] {
            device = RawDeviceOfCard(id);
            return !device.empty() && access(device.c_str(), R_OK | W_OK) == 0;
        },
        30s);
    return there ? device : "";
}

bool SequencerHas(const std::string& client) {
    return ReadFile("/proc/asound/seq/clients").find("\"" + client + "\"") != std::string::npos;
}

// The first window titled exactly `title`; empty when there is none.
std::string WindowTitled(const std::string& title) {
    std::string pattern;
    for (char c : title) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
        pattern += c;
    }
    return Shell("xdotool search --name '^" + pattern + "$' 2>/dev/null | head -n 1");
}

bool HasWindow(const std::string& title) {
    return !WindowTitled(title).empty();
}

// The gadget on the bus or off it, as a cable plugged or pulled.
void WriteUdc(const std::string& value, const char* gadget = kGadget) {
    std::ofstream udc(gadget);
    udc << value << "\n";
}
// The dummy USB buses by name, in order: the surface's is the first, the console interface's
// the second (tools/vm/bcf2000-gadget.sh).
std::string UdcName(std::size_t which = 0) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/udc"))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return which < names.size() ? names[which] : "";
}

// One program run on the ALSA sequencer; the console's interface is named in Surfmix.ini as
// `console_name`, the surface is found by itself.
class AlsaSuite : public BridgeSuite {
  protected:
    // `name_ports`, when given, names the console's ports (input, output) once the far sides
    // are open, before the program starts.
    using PortNamer = std::function<void(std::string* in, std::string* out)>;
    static void StartAlsaSuite(const std::string& name, const std::string& console_name,
                               bool surface_plugged = true,
                               const std::string& console_card = "VirMIDI",
                               const PortNamer& name_ports = {}) {
        dir_ = std::filesystem::temp_directory_path() /
               ("surfmix-" + name + "-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        ConsoleModelOptions options;
        options.raw_midi_device = RawDeviceOfCard(console_card);
        ASSERT_FALSE(options.raw_midi_device.empty()) << "no virtual MIDI card: run the machine's "
                                                         "set-up (tools/vm/bcf2000-gadget.sh)";
        surface_ = new SurfaceSim;
        console_ = new ConsoleModel(options);
        std::string error;
        if (surface_plugged) {
            ASSERT_NO_FATAL_FAILURE(PlugSurface());
        } else {
            ASSERT_NO_FATAL_FAILURE(UnplugSurface());
        }
        ASSERT_TRUE(console_->Start(&error)) << error;
        std::string in = console_name, out = console_name;
        if (name_ports) {
            ASSERT_NO_FATAL_FAILURE(name_ports(&in, &out));
        }
        std::ofstream ini(dir_ / "Surfmix.ini", std::ios::binary);
        ini << "[Surfmix]\r\nIP_Address = 127.0.0.1\r\nUser = Administrator\r\n"
               "Password = tepid\r\nMSC_IN_DEV = "
            << in << "\r\nMSC_OUT_DEV = " << out << "\r\nFIX_0 = 1\r\n";
        ini.close();
        bridge_ = LaunchBridge(dir_);
        ASSERT_GT(bridge_, 0);
    }

    static void WaitForSetUpSlowly() {
        ASSERT_TRUE(Eventually([] { return LinesContaining("Exec 30 At + 0 ") >= 1; }, 90s))
            << "the bridge did not set up the console:\n"
            << LogTail(dir_);
    }

    // The surface's cable pulled: its far side goes first, as the device does.
    static void UnplugSurface() {
        surface_->Close();
        if (!ReadFile(kGadget).empty() && ReadFile(kGadget) != "\n") WriteUdc("");
        ASSERT_TRUE(Eventually([] { return !SequencerHas("BCF2000"); }, 30s))
            << "the BCF2000 stayed on the sequencer";
    }

    // The surface plugged in: its far side listens as soon as the gadget is bound (before the
    // host has enumerated it, as a powered surface does). Returns when the sequencer has the
    // client "BCF2000", the moment the bridge can see it.
    static Clock::time_point PlugSurface() {
        WriteUdc(UdcName());
        const std::string device = AwaitRawDevice("fmidi");
        EXPECT_FALSE(device.empty()) << "the gadget's raw MIDI device did not appear";
        surface_->Clear();  // a surface plugged in knows no positions
        std::string error;
        EXPECT_TRUE(surface_->OpenRaw(device, &error)) << error;
        // Looked at every 10 ms: reading it takes the emulated CPUs' time from the bridge.
        const auto end = Clock::now() + 60s;
        while (!SequencerHas("BCF2000") && Clock::now() < end)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(SequencerHas("BCF2000")) << "the BCF2000 did not reach the sequencer";
        return Clock::now();
    }

    // A fader move and the console's SET, with room for the emulation.
    static ConsoleMidiSim::Received MoveAndReceiveSlowly(int fader, int raw) {
        const size_t before = console_->Midi().Sets().size();
        surface_->MoveFader(fader, raw);
        if (!console_->Midi().WaitForSets(before + 1, 10000)) {
            ADD_FAILURE() << "fader " << fader << " moved to " << raw << ": no SET arrived";
            return ConsoleMidiSim::Received{};  // executor {0, 0}: none came
        }
        return console_->Midi().Sets()[before];
    }

    // Past the hold-off of the bridge's last move, with room for a slow machine.
    static void PastHoldOff() { std::this_thread::sleep_for(600ms); }

    // An operator's hand on eight faders, from surface fader `first`, each at 100 Hz for 2 s;
    // then the console's SETs until each executor has its last level (at most 20 s).
    struct Ride {
        static constexpr int kFaders = 8;
        std::vector<ConsoleMidiSim::Received> sets;  // what the console received since it began
        Clock::time_point last_move;
        Clock::time_point held;  // each last level there
        bool reached = false;
        int moves = 0;
        std::array<int, kFaders> last{};  // each fader's last level, as the console reads it
        // What the console must reach: the last levels, or behind a bridge each fader's last
        // level that reached JACK whole (a move damaged before JACK reaches no one).
        std::array<int, kFaders> wanted{};
    };
    // Behind a bridge: each fader's last level as JACK carried it whole (-1: none), once JACK
    // has carried nothing more for a while; nullopt until then.
    using Carried = std::function<std::optional<std::array<int, Ride::kFaders>>()>;
    static Ride RideEightFaders(int first, const Carried& carried = nullptr) {
        Ride ride;
        console_->Midi().Clear();
        auto& last = ride.last;
        const auto start = Clock::now();
        for (int tick = 0; tick < 200; ++tick) {
            std::this_thread::sleep_until(start + tick * 10ms);
            for (int i = 0; i < Ride::kFaders; ++i) {
                const int raw = 1000 + (tick * 71 + i * 997) % 14384;
                surface_->MoveFader(first + i, raw);
                last[i] = Scaled(raw);
                ++ride.moves;
            }
            ride.last_move = Clock::now();
        }
        ride.reached = Eventually(
            [&] {
                ride.sets = console_->Midi().Sets();
                std::array<int, Ride::kFaders> value;
                value.fill(-1);
                std::array<Clock::time_point, Ride::kFaders> at{};
                for (const auto& r : ride.sets) {
                    const int i = r.executor.number - 1 - first;
                    if (i < 0 || i >= Ride::kFaders) continue;
                    value[i] = r.value;
                    at[i] = r.at;
                }
                ride.wanted = last;
                if (carried) {
                    const auto whole = carried();
                    if (!whole) return false;
                    for (int i = 0; i < Ride::kFaders; ++i)
                        if ((*whole)[i] >= 0) ride.wanted[i] = (*whole)[i];
                }
                // The hand's last level is right whatever the listener heard.
                for (int i = 0; i < Ride::kFaders; ++i)
                    if (value[i] != ride.wanted[i] && value[i] != ride.last[i]) return false;
                ride.held = *std::max_element(at.begin(), at.end());
                return true;
            },
            20s);
        return ride;
    }

    // The most bytes that any stretch of time brought the console beyond what a DIN line
    // carries in it (3,125 bytes a second).
    static double MostAboveTheLine(const std::vector<ConsoleMidiSim::Received>& sets) {
        double most = 0;
        for (std::size_t i = 0; i < sets.size(); ++i) {
            std::size_t bytes = 0;
            for (std::size_t j = i; j < sets.size(); ++j) {
                bytes += sets[j].bytes.size();
                const double s = std::chrono::duration<double>(sets[j].at - sets[i].at).count();
                most = std::max(most, static_cast<double>(bytes) - 3125.0 * s);
            }
        }
        return most;
    }

    // How many SETs came in each 50 ms from the first.
    static std::string Timeline(const std::vector<ConsoleMidiSim::Received>& sets) {
        std::vector<int> counts;
        for (const auto& r : sets) {
            const auto i = static_cast<std::size_t>((r.at - sets.front().at) / 50ms);
            if (counts.size() <= i) counts.resize(i + 1);
            ++counts[i];
        }
        std::string out;
        for (int n : counts)
            out += std::to_string(n) + " ";
        return out;
    }

    // The kernel's word that a MIDI port's driver dropped output.
    static int KernelOverruns() {
        return std::atoi(Shell("dmesg | grep -c 'MIDI output buffer overrun'").c_str());
    }

    // What a JACK client beside a bridge received from Surfmix, as it came (wall clock), and
    // when the surface's last message reached JACK (the moment Surfmix could first read it).
    struct Handed {
        std::mutex mutex;
        std::vector<ConsoleMidiSim::Received> sets;
        Clock::time_point heard{};
        // The surface's NRPN as JACK (or the sequencer) carried it: the last position of each
        // fader whose sequence (99, 98, 6, 38) came whole, and how many came broken (a byte
        // lost before: the emulated machine's USB MIDI path drops one now and then, and its
        // a2jmidid, run late, a few more).
        int step = 0, fader = 0, msb = 0, broken = 0;
        bool overrun = false;  // the listener itself lost input: what it heard proves nothing
        std::array<int, 128> heard_raw{};
        void Hear(const sim::Bytes& m, Clock::time_point at) {
            std::lock_guard<std::mutex> hold(mutex);
            heard = at;
            const int control = m.size() == 3 && (m[0] & 0xF0) == 0xB0 ? m[1] : -1;
            static constexpr int kSteps[] = {99, 98, 6, 38};
            if (control != kSteps[step]) {
                ++broken;
                step = control == 99 ? 1 : 0;
                return;
            }
            if (step == 1) fader = m[2];
            if (step == 2) msb = m[2];
            if (step == 3) heard_raw[fader & 0x7F] = (msb << 7) | m[2];
            step = (step + 1) % 4;
        }
        int HeardLevel(int f) {
            std::lock_guard<std::mutex> hold(mutex);
            return heard_raw[f & 0x7F] < 0 ? -1 : Scaled(heard_raw[f & 0x7F]);
        }
        int Broken() {
            std::lock_guard<std::mutex> hold(mutex);
            return broken;
        }
        void Overrun() {
            std::lock_guard<std::mutex> hold(mutex);
            overrun = true;
        }
        bool Overran() {
            std::lock_guard<std::mutex> hold(mutex);
            return overrun;
        }
        std::vector<ConsoleMidiSim::Received> Take() {
            std::lock_guard<std::mutex> hold(mutex);
            return sets;
        }
        Clock::time_point Heard() {
            std::lock_guard<std::mutex> hold(mutex);
            return heard;
        }
        void Clear() {
            std::lock_guard<std::mutex> hold(mutex);
            sets.clear();
            heard = {};
            heard_raw.fill(-1);
            step = broken = 0;
            overrun = false;
        }
    };

    // A client of the sequencer beside Surfmix on the surface's first port: it hears what the
    // kernel delivered of the surface, as Surfmix does, so that a move the emulated machine's
    // USB MIDI path lost or damaged before the sequencer (seen under a loaded host: a few
    // moves of a ride, with no overrun reported) is told from one the bridge lost. Its port
    // is not exported, so the bridge never lists it.
    class SequencerWitness {
      public:
        explicit SequencerWitness(Handed* heard) : heard_(heard) {
            heard_->Clear();
            if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) {
                seq_ = nullptr;
                return;
            }
            snd_seq_set_client_name(seq_, "Surfmix test witness");
            // The sequencer's largest pool: the emulated machine runs this thread late too.
            snd_seq_set_client_pool_input(seq_, 2000);
            const int port = snd_seq_create_simple_port(
                seq_, "heard", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                SND_SEQ_PORT_TYPE_APPLICATION);
            const int surface = ClientNamed("BCF2000");
            if (port < 0 || surface < 0 || snd_seq_connect_from(seq_, port, surface, 0) < 0) return;
            reader_ = std::thread([this] { Read(); });
        }
        ~SequencerWitness() {
            stop_ = true;
            if (reader_.joinable()) reader_.join();
            if (seq_ != nullptr) snd_seq_close(seq_);
        }
        bool Listening() const { return reader_.joinable(); }

      private:
        int ClientNamed(const std::string& name) {
            snd_seq_client_info_t* info;
            snd_seq_client_info_alloca(&info);
            snd_seq_client_info_set_client(info, -1);
            while (snd_seq_query_next_client(seq_, info) >= 0)
                if (name == snd_seq_client_info_get_name(info))
                    return snd_seq_client_info_get_client(info);
            return -1;
        }
        void Read() {
            std::vector<pollfd> fds(
                static_cast<std::size_t>(snd_seq_poll_descriptors_count(seq_, POLLIN)));
            snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(fds.size()), POLLIN);
            while (!stop_.load()) {
                // Looked at every 100 ms for the end: a test's helper, alive for one ride.
                if (poll(fds.data(), fds.size(), 100) <= 0) continue;
                for (;;) {
                    snd_seq_event_t* ev = nullptr;
                    const int r = snd_seq_event_input(seq_, &ev);
                    if (r == -ENOSPC) {
                        heard_->Overrun();
                        continue;
                    }
                    if (r < 0 || ev == nullptr) break;
                    if (ev->type == SND_SEQ_EVENT_CONTROLLER) {
                        const auto& c = ev->data.control;
                        heard_->Hear({static_cast<std::uint8_t>(0xB0 | (c.channel & 0x0F)),
                                      static_cast<std::uint8_t>(c.param & 0x7F),
                                      static_cast<std::uint8_t>(c.value & 0x7F)},
                                     Clock::now());
                    }
                }
            }
        }
        Handed* heard_;
        snd_seq_t* seq_ = nullptr;
        std::thread reader_;
        std::atomic<bool> stop_{false};
    };

    // Each of the ride's faders' last level as `heard` got it whole, once it has heard nothing
    // for 200 ms; the hand's own last levels (-1 each) when `heard` lost input itself.
    static Carried CarriedBy(Handed* heard, int first) {
        return [heard, first]() -> std::optional<std::array<int, Ride::kFaders>> {
            if (Clock::now() - heard->Heard() < 200ms) return std::nullopt;
            std::array<int, Ride::kFaders> whole;
            for (int i = 0; i < Ride::kFaders; ++i)
                whole[i] = heard->Overran() ? -1 : heard->HeardLevel(first + i);
            return whole;
        };
    }

    // What a witness heard when it differs from what the hand did: how many NRPN sequences
    // came broken, and which faders' last moves did not come whole.
    static void SayWhatCameBroken(const char* where, const Ride& ride, int first, Handed& heard) {
        if (heard.Overran()) {
            std::printf(
                "[ figures ] the listener beside Surfmix lost input itself (an overrun "
                "of its own); the hand's last levels are wanted\n");
            return;
        }
        if (ride.wanted == ride.last && heard.Broken() == 0) return;
        std::printf("[ figures ] %s carried %d broken NRPN sequences of the surface;", where,
                    heard.Broken());
        for (int i = 0; i < Ride::kFaders; ++i)
            if (ride.wanted[i] != ride.last[i])
                std::printf(
                    " executor 1.%d's last move reached it broken, so its last level is %d, "
                    "not %d;",
                    first + i + 1, ride.wanted[i], ride.last[i]);
        std::printf("\n");
    }

    // For a ride whose last levels did not all arrive: each executor's last level, as the
    // console got it and (behind a bridge) as Surfmix handed it, so that a loss is placed.
    static std::string WhereTheLastLevelsAre(const Ride& ride, int first, Handed* handed) {
        std::vector<ConsoleMidiSim::Received> given;
        if (handed != nullptr) given = handed->Take();
        auto last_of = [first](const std::vector<ConsoleMidiSim::Received>& sets, int i) {
            int value = -1, count = 0;
            for (const auto& r : sets) {
                sim::Executor executor;
                int v = 0;
                if (!sim::ParseMscSet(r.bytes, &executor, &v) || executor.number - 1 - first != i)
                    continue;
                value = v;
                ++count;
            }
            return std::to_string(value) + " (" + std::to_string(count) + " SET)";
        };
        std::string out;
        for (int i = 0; i < Ride::kFaders; ++i) {
            out += "executor 1." + std::to_string(first + i + 1) + ": last moved to " +
                   std::to_string(ride.last[i]) + ", the console got " + last_of(ride.sets, i);
            if (handed != nullptr)
                out += ", JACK carried the surface's " +
                       std::to_string(handed->HeardLevel(first + i)) +
                       " to Surfmix, which handed " + last_of(given, i);
            out += "\n";
        }
        return out + "kernel: " + Shell("dmesg | tail -n 5");
    }

    // Eight faders at 100 Hz for 2 s to the console's interface, a USB MIDI device: its far side
    // never gets more than its DIN line carries plus 64 bytes, the kernel drops nothing, and
    // the last levels wait behind no backlog. A backlog sends every move at the line's pace:
    // a thousand SETs and seconds after the last move. Without one, what goes after it is the
    // newest level of each executor and the burst, and on an emulated machine that shares its
    // host's cores a few more of each, as the bridge's input catches up with the hand late
    // (seen on two host cores: 24 SETs, 95 ms). The bounds lie between the two.
    //
    // `handed`, for a console behind a bridge (a2jmidid): the log of a JACK client beside the
    // bridge, which records what Surfmix handed it. The bridge forwards each JACK cycle from a
    // thread of its own, which an emulated machine runs late now and then (seen: 1,366 bytes
    // reaching the interface at once after a pause of its own), so there the line's pace is held
    // at that hand-over; what the far side got and when is reported. The surface reaches Surfmix
    // through the bridge's thread too, which hands over the hand's moves late now and then: the
    // last levels' lag is counted from the last move as it reached JACK.
    static void ExpectTheRideAtTheLinesPace(int first, Handed* handed = nullptr) {
        EXPECT_EQ(LogCount("MIDI: pacing console out as a DIN line"), 1u) << LogTail(dir_);
        const int overruns = KernelOverruns();
        // Behind a bridge the JACK client beside Surfmix hears the surface; on the sequencer,
        // a witness there.
        Handed witnessed;
        std::optional<SequencerWitness> witness;
        if (handed != nullptr) {
            handed->Clear();
        } else {
            witness.emplace(&witnessed);
            ASSERT_TRUE(witness->Listening()) << "the witness could not hear the surface";
        }
        Handed& surface_heard = handed != nullptr ? *handed : witnessed;
        const Ride ride = RideEightFaders(first, CarriedBy(&surface_heard, first));
        SayWhatCameBroken(handed != nullptr ? "JACK" : "the sequencer", ride, first, surface_heard);
        ASSERT_TRUE(ride.reached) << ride.sets.size() << " MSC SET received\n"
                                  << WhereTheLastLevelsAre(ride, first, handed) << LogTail(dir_);
        const double above = MostAboveTheLine(ride.sets);
        std::size_t after = 0;
        for (const auto& r : ride.sets)
            after += r.at > ride.last_move ? 1 : 0;
        const auto lag = std::chrono::duration<double, std::milli>(ride.held - ride.last_move);
        constexpr std::size_t kAfterMost = 5 * Ride::kFaders + 3;
        constexpr double kLagMostMs = 400;
        std::printf(
            "[ figures ] %d faders at 100 Hz for 2 s, %d moves: %zu MSC SET received (%zu after "
            "the last move), at most %.0f bytes above the DIN line's in any window, every last "
            "level held %.0f ms after the last move (the line's time for one level of each: "
            "%.0f ms)\n",
            Ride::kFaders, ride.moves, ride.sets.size(), after, above, lag.count(),
            Ride::kFaders * 11 * 0.32);
        EXPECT_EQ(KernelOverruns(), overruns) << Shell("dmesg | tail -n 5");
        if (handed == nullptr) {
            EXPECT_LE(above, 64.0) << "the interface was handed more than its line carries; SETs "
                                      "received by 50 ms from the first:\n"
                                   << Timeline(ride.sets);
            EXPECT_LE(after, kAfterMost) << "the last levels waited behind older ones";
            EXPECT_LE(lag.count(), kLagMostMs) << "the last levels waited behind older ones";
            return;
        }
        // What Surfmix handed the bridge during the ride, as its neighbour on JACK got it.
        std::vector<ConsoleMidiSim::Received> sets;
        Eventually(
            [&] {
                sets = handed->Take();
                return sets.size() >= ride.sets.size();
            },
            5s);
        ASSERT_FALSE(sets.empty()) << "the bridge's neighbour on JACK got nothing";
        const double handed_above = MostAboveTheLine(sets);
        const Clock::time_point heard = handed->Heard();
        ASSERT_NE(heard, Clock::time_point{}) << "no surface message reached JACK";
        std::size_t handed_after = 0;
        for (const auto& r : sets)
            handed_after += r.at > heard ? 1 : 0;
        const auto handed_lag = std::chrono::duration<double, std::milli>(sets.back().at - heard);
        std::printf(
            "[ figures ] the last move reached JACK %.0f ms after it was made; handed to the "
            "bridge: %zu MSC SET (%zu after that), at most %.0f bytes above the DIN line's in any "
            "window, the last %.0f ms after the last move reached JACK\n",
            std::chrono::duration<double, std::milli>(heard - ride.last_move).count(), sets.size(),
            handed_after, handed_above, handed_lag.count());
        EXPECT_LE(handed_above, 64.0) << "the bridge was handed more than the line carries; SETs "
                                         "by 50 ms from the first:\n"
                                      << Timeline(sets);
        EXPECT_LE(handed_after, kAfterMost) << "the last levels waited behind older ones";
        EXPECT_LE(handed_lag.count(), kLagMostMs) << "the last levels waited behind older ones";
    }
};

class AlsaSystemTest : public AlsaSuite {
  protected:
    static inline std::vector<double> restores_;

    static void SetUpTestSuite() {
        // The name as the bridge lists it today (cut short); the stored name matches a name
        // that continues after it.
        ASSERT_NO_FATAL_FAILURE(StartAlsaSuite("alsa", "Virtual Raw MIDI 0-0"));
    }
    static void TearDownTestSuite() {
        EndSuite();
        for (double ms : restores_)
            std::printf(
                "[ figures ] surface back (its client on the sequencer) to its 30 faders "
                "restored: %.0f ms\n",
                ms);
    }

    // Plugs the surface back and waits for its 30 faders at `levels`; records the time.
    static void PlugAndExpectRestore(const FaderLevels& levels) {
        const size_t reopened = LogCount("MIDI: surface out back (BCF2000:");
        const auto back = PlugSurface();
        std::thread watch([&] {
            // Looked at every 20 ms, so as not to take the emulated CPUs from the bridge.
            const auto end = Clock::now() + 20s;
            while (LogCount("MIDI: surface out back (BCF2000:") <= reopened && Clock::now() < end)
                std::this_thread::sleep_for(20ms);
            std::printf("[ figures ] surface back to the bridge reopening it: %lld ms\n",
                        MsSince(back));
        });
        const double ms = WaitForRestore(*surface_, levels, back, 20000);
        watch.join();
        ASSERT_GE(ms, 0) << LogTail(dir_);
        restores_.push_back(ms);
        // An operator's limit; on a host whose CPUs are shared with other work the emulation
        // may be many times slower, and SURFMIX_VM_RESTORE_LIMIT_MS widens it there.
        const char* limit = std::getenv("SURFMIX_VM_RESTORE_LIMIT_MS");
        EXPECT_LE(ms, limit ? std::atof(limit) : 2000.0) << "the faders came back too late:\n"
                                                         << LogTail(dir_);
    }
};

TEST_F(AlsaSystemTest, LogsInAndTheSurfaceOnItsFirstPortGetsThePage) {
    ASSERT_NO_FATAL_FAILURE(WaitForSetUpSlowly());
    // The console answered every "Exec n At + 0"; the levels reached the motors through
    // "BCF2000 MIDI 1", the port the gadget's far side plays: the bridge took port 1 of three.
    EXPECT_TRUE(Eventually([] { return surface_->TotalNrpn() >= 30; }, 20s)) << LogTail(dir_);
    EXPECT_FALSE(HasWindow(kSurfaceDialog));
    EXPECT_FALSE(HasWindow(kConsoleDialog));
}

TEST_F(AlsaSystemTest, FadersNotesAndEncodersReachTheConsole) {
    PastHoldOff();
    auto set = MoveAndReceiveSlowly(3, 8192);
    EXPECT_EQ(set.bytes, (Bytes{0xF0, 0x7F, 0x7F, 0x02, 0x01, 0x06, 0x03, 0x01, 0x00, 0x40, 0xF7}));
    // A button and an encoder reach the console as notes.
    surface_->PressButton(40, 127);
    surface_->TurnEncoder(3, 5);
    ASSERT_TRUE(Eventually([] { return console_->Midi().Notes().size() >= 2; }, 10s));
    const auto notes = console_->Midi().Notes();
    EXPECT_EQ(notes[0], (Bytes{0x90, 40, 127}));
    EXPECT_EQ(notes[1], (Bytes{0x9D, 6, 127}));
}

// The hold-off itself (the coarse message only, right after a move) is timed in a way the
// emulation cannot keep; the host's system tests hold it.
TEST_F(AlsaSystemTest, ConsoleLevelsMoveTheMotorsAfterTheHoldOff) {
    PastHoldOff();
    console_->MoveExecutor({1, 8}, 12000);
    EXPECT_TRUE(surface_->WaitFor([](const auto& m) { return m[7].nrpn_level == 12000; }, 10000));
    console_->MoveExecutor({1, 1}, 4000);  // the fixed executor
    EXPECT_TRUE(surface_->WaitFor([](const auto& m) { return m[0].nrpn_level == 4000; }, 10000));
}

// The virtual raw MIDI card is a software port: never paced, it takes the hand's moves faster
// than any DIN line would.
TEST_F(AlsaSystemTest, AVirtualCardIsNotPacedAndGetsTheLastPositions) {
    EXPECT_EQ(LogCount("MIDI: not pacing console out: Virtual Raw MIDI 0-0"), 1u) << LogTail(dir_);
    EXPECT_EQ(LogCount("as a DIN line"), 0u);
    PastHoldOff();
    Handed heard;
    SequencerWitness witness(&heard);
    ASSERT_TRUE(witness.Listening()) << "the witness could not hear the surface";
    const Ride ride = RideEightFaders(8, CarriedBy(&heard, 8));
    SayWhatCameBroken("the sequencer", ride, 8, heard);
    ASSERT_TRUE(ride.reached) << ride.sets.size() << " MSC SET received\n"
                              << WhereTheLastLevelsAre(ride, 8, nullptr) << LogTail(dir_);
    std::size_t bytes = 0;
    for (const auto& r : ride.sets)
        bytes += r.bytes.size();
    const double span =
        std::chrono::duration<double>(ride.sets.back().at - ride.sets.front().at).count();
    std::printf(
        "[ figures ] virtual card: %d moves, %zu MSC SET received in %.2f s (%.0f bytes/s), "
        "at most %.0f bytes above a DIN line's in any window\n",
        ride.moves, ride.sets.size(), span, bytes / span, MostAboveTheLine(ride.sets));
    EXPECT_GT(MostAboveTheLine(ride.sets), 64.0) << "a software port was held to a DIN line's pace";
    // Each move, but for a few that latest wins may skip when the emulation holds up two sends
    // in a row for a millisecond (then the cable counts as slow).
    EXPECT_GE(ride.sets.size(), static_cast<std::size_t>(ride.moves) * 9 / 10);
    PastHoldOff();
}

TEST_F(AlsaSystemTest, PagesAreFollowedAndRestoredWithTheFixedExecutorKept) {
    // Pages 2 and 3, first visits: the console answers for each executor.
    for (int page = 2; page <= 3; ++page) {
        PastHoldOff();
        const size_t set_ups = LinesContaining("Exec 30 At + 0");
        const int nrpn = surface_->TotalNrpn();
        console_->PageUp();
        ASSERT_TRUE(Eventually([&] { return LinesContaining("Exec 30 At + 0") > set_ups; }, 30s));
        ASSERT_TRUE(Eventually([&] { return surface_->TotalNrpn() >= nrpn + 29; }, 30s));
        PastHoldOff();
        EXPECT_EQ(MoveAndReceiveSlowly(3, 8192 + page).executor, (Executor{page, 4}));
    }
    EXPECT_EQ(MoveAndReceiveSlowly(0, 15383).executor, (Executor{1, 1}))
        << "executor 1 is fixed on page 1";

    // Page 2 again: the bridge restores what it stored, and asks the console nothing.
    PastHoldOff();
    const size_t lines = console_->Telnet().Lines().size();
    surface_->Clear();
    console_->GoToPage(2);
    ASSERT_TRUE(Eventually([&] { return surface_->TotalNrpn() >= 29; }, 30s));
    const auto motors = surface_->Motors();
    EXPECT_EQ(motors[3].nrpn_level, 8192 + 2);  // the move on page 2
    EXPECT_EQ(motors[0].nrpn_count, 0);         // the fixed executor is not resent
    EXPECT_EQ(console_->Telnet().Lines().size(), lines) << "a page seen before was set up again";
}

TEST_F(AlsaSystemTest, TheSurfaceUnpluggedAndPluggedBackGetsItsFadersWithoutADialog) {
    PastHoldOff();
    ASSERT_EQ(MoveAndReceiveSlowly(5, 9000).executor,
              (Executor{2, 6}));  // page 2's levels include it
    ASSERT_NO_FATAL_FAILURE(UnplugSurface());
    ASSERT_TRUE(Eventually([] { return LogCount("MIDI: surface out lost (BCF2000:") == 1; }, 30s))
        << LogTail(dir_);
    const auto levels = MoveOnConsoleWhileSurfaceAway();
    ASSERT_NO_FATAL_FAILURE(PlugAndExpectRestore(levels));
    EXPECT_TRUE(Eventually([] { return LogCount("MIDI: surface in back (BCF2000:") == 1; }, 10s));
    EXPECT_EQ(LogCount("MIDI: console"), 0u) << "the console's ports were touched";
    EXPECT_FALSE(HasWindow(kSurfaceDialog));

    PastHoldOff();
    auto set = MoveAndReceiveSlowly(5, 12000);
    EXPECT_EQ(set.executor, (Executor{2, 6}));
    EXPECT_EQ(set.value, Scaled(12000));
    PastHoldOff();
    console_->MoveExecutor({2, 8}, 8000);
    EXPECT_TRUE(surface_->WaitFor([](const auto& m) { return m[7].nrpn_level == 8000; }, 10000));
}

TEST_F(AlsaSystemTest, SigtermShutsDownInOrderWithExitCodeZero) {
    const size_t failures = LogCount("failed with");
    ASSERT_NO_FATAL_FAILURE(SigtermAndExpectCleanExit());
    EXPECT_NE(console_->Telnet().Raw().find("exit"), std::string::npos);
    EXPECT_EQ(LogCount("failed with"), failures) << LogTail(dir_);
}

// Where the ALSA layer lists the first port of the sequencer client `client` among its inputs
// (`inputs`) or outputs: the ports of every client but the system's, in the sequencer's order,
// that can be read from (inputs) or written to (outputs). -1 when the client is not there.
int SequencerIndex(const std::string& client, bool inputs) {
    std::istringstream in(ReadFile("/proc/asound/seq/clients"));
    std::string line;
    int number = -1, index = 0;
    std::string name;
    while (std::getline(in, line)) {
        if (line.rfind("Client ", 0) == 0) {
            number = std::atoi(line.c_str() + 7);
            const auto a = line.find('"'), b = line.rfind('"');
            name = a == std::string::npos || b == a ? "" : line.substr(a + 1, b - a - 1);
        } else if (line.rfind("  Port ", 0) == 0 && number > 0) {
            const auto caps = line.rfind('(');
            if (caps == std::string::npos) continue;
            if (line[caps + (inputs ? 1 : 2)] != (inputs ? 'R' : 'W')) continue;
            if (name == client) return index;
            ++index;
        }
    }
    return -1;
}

// The surface is plugged in only after the program started: the device dialog for the surface
// opens (the system lists MIDI devices, none of them a BCF2000), takes the surface into its lists
// once it is there, and the operator picks its first port both ways; the bridge then runs
// on it.
class AlsaLateSurfaceTest : public AlsaSuite {
  protected:
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(StartAlsaSuite("alsa-late", "Virtual Raw MIDI 0-0", false));
    }
    static void TearDownTestSuite() {
        if (surface_ && !SequencerHas("BCF2000")) PlugSurface();  // as other suites expect it
        EndSuite();
    }
};

// Disabled: the rows are picked with the keyboard after a click, and under emulation on a busy
// host that pick is not yet reliable (once the wrong input, once no output); the dialog itself
// opens and takes the returning surface into its lists.
TEST_F(AlsaLateSurfaceTest, DISABLED_TheDialogTakesTheSurfacePluggedInWhileItIsOpen) {
    std::string window;
    ASSERT_TRUE(Eventually(
        [&] {
            window = WindowTitled(kSurfaceDialog);
            return !window.empty();
        },
        90s))
        << "no surface dialog:\n"
        << LogTail(dir_);
    PlugSurface();
    const int out = SequencerIndex("BCF2000", false);
    const int in = SequencerIndex("BCF2000", true);
    ASSERT_GE(out, 0);
    ASSERT_GE(in, 0);
    std::this_thread::sleep_for(3s);  // the dialog looks at the devices between events

    // Each list: a click on its first row, then down to the surface's first port (the output
    // list starts with the mapper's row).
    const auto pick = [&](int x, int rows_down) {
        Shell("xdotool mousemove --window " + window + " " + std::to_string(x) +
              " 30 click 1 sleep 0.5");
        for (int i = 0; i < rows_down; ++i)
            Shell("xdotool key Down sleep 0.2");
    };
    pick(20, out + 1);
    pick(220, in);
    Shell("xdotool mousemove --window " + window + " 100 252 click 1");

    ASSERT_NO_FATAL_FAILURE(WaitForSetUpSlowly());
    EXPECT_TRUE(Eventually([] { return surface_->TotalNrpn() >= 30; }, 30s))
        << "rows " << out + 1 << " and " << in << " picked; the sequencer's connections:\n"
        << Shell("aconnect -l") << "\n"
        << LogTail(dir_);
    PastHoldOff();
    EXPECT_EQ(MoveAndReceiveSlowly(2, 8192).executor, (Executor{1, 3}))
        << "rows " << out + 1 << " and " << in << " picked; the sequencer's connections:\n"
        << Shell("aconnect -l") << "\n"
        << LogTail(dir_);
    ASSERT_NO_FATAL_FAILURE(SigtermAndExpectCleanExit());
}

// The console's MIDI interface pulled out and plugged back in while the program runs: its two
// ports are said lost and back, the surface is left alone, and both roads to the console work
// again without a dialog.
class AlsaConsoleInterfaceTest : public AlsaSuite {
  protected:
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(
            StartAlsaSuite("alsa-interface", "Console MIDI", true, "consolefar"));
    }
    static void TearDownTestSuite() {
        EndSuite();
        if (!SequencerHas("Console MIDI")) WriteUdc(UdcName(1), kInterfaceGadget);
    }
};

TEST_F(AlsaConsoleInterfaceTest, EightFadersAt100HzReachItAtItsDinLinesPace) {
    ASSERT_NO_FATAL_FAILURE(WaitForSetUpSlowly());
    PastHoldOff();
    ASSERT_NO_FATAL_FAILURE(ExpectTheRideAtTheLinesPace(8));
    PastHoldOff();
}

TEST_F(AlsaConsoleInterfaceTest, PulledOutAndPluggedBackItCarriesBothRoadsAgain) {
    ASSERT_NO_FATAL_FAILURE(WaitForSetUpSlowly());
    PastHoldOff();
    ASSERT_EQ(MoveAndReceiveSlowly(2, 7000).executor, (Executor{1, 3})) << LogTail(dir_);

    // Pulled out: its far side goes first, as the device does.
    console_->Midi().Close();
    WriteUdc("", kInterfaceGadget);
    ASSERT_TRUE(Eventually([] { return !SequencerHas("Console MIDI"); }, 30s));
    ASSERT_TRUE(Eventually(
        [] {
            return LogCount("MIDI: console in lost (Console MIDI") == 1 &&
                   LogCount("MIDI: console out lost (Console MIDI") == 1;
        },
        30s))
        << LogTail(dir_);
    surface_->MoveFader(2, 7500);  // goes nowhere, and harms nothing

    // Plugged back in.
    WriteUdc(UdcName(1), kInterfaceGadget);
    const std::string device = AwaitRawDevice("consolefar");
    ASSERT_FALSE(device.empty()) << "the interface's raw MIDI device did not come back";
    std::string error;
    ASSERT_TRUE(console_->Midi().OpenRaw(device, &error)) << error;
    ASSERT_TRUE(Eventually(
        [] {
            return LogCount("MIDI: console in back (Console MIDI") == 1 &&
                   LogCount("MIDI: console out back (Console MIDI") == 1;
        },
        30s))
        << LogTail(dir_);
    EXPECT_EQ(LogCount("MIDI: surface"), 0u) << "the surface's ports were touched";
    EXPECT_FALSE(HasWindow(kConsoleDialog));

    PastHoldOff();
    EXPECT_EQ(MoveAndReceiveSlowly(2, 8000).executor, (Executor{1, 3})) << LogTail(dir_);
    PastHoldOff();
    console_->MoveExecutor({1, 9}, 9000);
    EXPECT_TRUE(surface_->WaitFor([](const auto& m) { return m[8].nrpn_level == 9000; }, 10000))
        << LogTail(dir_);
    ASSERT_NO_FATAL_FAILURE(SigtermAndExpectCleanExit());
}

// The console's interface behind a2jmidid on a JACK server of the machine's own, as a box that
// runs its MIDI on JACK reaches it: the bridge's console ports are a2jmidid's for the USB
// interface, and its output is paced as that interface's DIN line all the same.
class AlsaA2jConsoleTest : public AlsaSuite {
  protected:
    static inline std::string jackd_, a2j_;  // their process ids
    static inline Handed handed_;
    static inline std::unique_ptr<sim::MidiPorts> beside_;  // a JACK client beside a2jmidid
    static inline std::unique_ptr<sim::MidiPorts> heard_;   // and one that hears the surface

    static std::string JackPort(const std::string& pattern) {
        std::string port;
        Eventually(
            [&] {
                port = Shell("jack_lsp 2>/dev/null | grep -m 1 '" + pattern + "'");
                return !port.empty();
            },
            60s);
        return port;
    }

    // a2jmidid starts once the far sides are open: it takes every hardware port it finds, the
    // gadgets' own among them, and a raw MIDI device it holds would not open for the simulator.
    // The server's period is a desktop's (PipeWire's quantum, 21 ms): the line's pace is kept
    // within each cycle, and the emulated machine keeps up with its cycles.
    static void NameA2jPorts(std::string* in, std::string* out) {
        jackd_ = Shell(
            "jackd --no-realtime -d dummy -r 48000 -p 1024 >/tmp/a2j-jackd.log 2>&1 & "
            "echo $!");
        ASSERT_FALSE(JackPort("^system:").empty()) << Shell("cat /tmp/a2j-jackd.log");
        a2j_ = Shell("a2jmidid -e >/tmp/a2j.log 2>&1 & echo $!");
        *out = JackPort("^a2j:Console MIDI \\[.*(playback)");
        *in = JackPort("^a2j:Console MIDI \\[.*(capture)");
        ASSERT_FALSE(out->empty() || in->empty()) << Shell("jack_lsp; cat /tmp/a2j.log");
        std::printf("[ figures ] the console's interface under a2jmidid: \"%s\" / \"%s\"\n",
                    in->c_str(), out->c_str());
    }
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(
            StartAlsaSuite("alsa-a2j", "Console MIDI", true, "consolefar", &NameA2jPorts));
    }
    static void TearDownTestSuite() {
        EndSuite();
        beside_.reset();
        heard_.reset();
        for (const std::string* pid : {&a2j_, &jackd_})
            if (!pid->empty())
                Shell("kill " + *pid + "; while kill -0 " + *pid +
                      " 2>/dev/null; do sleep 0.1; done");
    }
};

TEST_F(AlsaA2jConsoleTest, EightFadersAt100HzReachItAtItsDinLinesPace) {
    ASSERT_NO_FATAL_FAILURE(WaitForSetUpSlowly());
    EXPECT_EQ(LogCount("(a2jmidid's port for Console MIDI:Console MIDI MIDI 1 "), 1u)
        << LogTail(dir_);
    // Beside a2jmidid, a client of the test's own gets what Surfmix hands it.
    std::string error;
    beside_ = sim::OpenJackPorts(
        "handed", "", "input",
        [](const sim::Bytes& bytes, sim::Clock::time_point at, std::uint64_t) {
            if (bytes.size() < 11 || bytes.front() != 0xF0) return;
            ConsoleMidiSim::Received r;
            r.at = at;
            r.bytes = bytes;
            std::lock_guard<std::mutex> hold(handed_.mutex);
            handed_.sets.push_back(std::move(r));
        },
        &error);
    ASSERT_TRUE(beside_) << error;
    const std::string out = JackPort("^Surfmix:console out");
    Shell("jack_connect '" + out + "' handed:input");
    ASSERT_NE(Shell("jack_lsp -c '" + out + "'").find("handed:input"), std::string::npos);
    // And one that hears the surface's port as Surfmix reads it.
    heard_ = sim::OpenJackPorts(
        "heard", "", "input",
        [](const sim::Bytes& m, sim::Clock::time_point at, std::uint64_t) { handed_.Hear(m, at); },
        &error);
    ASSERT_TRUE(heard_) << error;
    const std::string surface = JackPort("^a2j:BCF2000 \\[.*(capture): BCF2000 MIDI 1");
    Shell("jack_connect '" + surface + "' heard:input");
    ASSERT_NE(Shell("jack_lsp -c '" + surface + "'").find("heard:input"), std::string::npos)
        << Shell("jack_lsp -c");
    PastHoldOff();
    ASSERT_NO_FATAL_FAILURE(ExpectTheRideAtTheLinesPace(8, &handed_));
    PastHoldOff();
    ASSERT_NO_FATAL_FAILURE(SigtermAndExpectCleanExit());
}

// The console's interface named in full, as `aconnect -l` shows it: found without the dialog
// (a layer that cut names at 31 characters missed it).
class AlsaFullNameTest : public AlsaSuite {
  protected:
    static void SetUpTestSuite() {
        ASSERT_NO_FATAL_FAILURE(
            StartAlsaSuite("alsa-full-name", "Virtual Raw MIDI 0-0:VirMIDI 0-0 16:0"));
    }
    static void TearDownTestSuite() { EndSuite(); }
};

TEST_F(AlsaFullNameTest, AConsoleInterfaceNamedInFullIsFound) {
    ASSERT_NO_FATAL_FAILURE(WaitForSetUpSlowly());
    EXPECT_FALSE(HasWindow(kConsoleDialog));
    ASSERT_NO_FATAL_FAILURE(SigtermAndExpectCleanExit());
}

}  // namespace
}  // namespace surfmix::sim
