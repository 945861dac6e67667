/*
 * Carries MSC to and from the console as UDP datagrams, each direction switched on by its own port
 * setting. Outgoing SETs arrive in SendDatagram through the sender installed at start and leave by
 * g_out's socket under its mutex. Incoming datagrams are read by a receiver thread, checked by
 * sender, unpacked and handed to ConsoleMscIn. After StartMscOverEthernet the main thread has to
 * keep calling MscOverEthernetPass, which retries a socket that did not open and a receiver that
 * failed. StopMscOverEthernet joins the receiver before its socket is destroyed.
 */
#include "console/msc_net.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#ifdef __linux__
#include <pthread.h>
#endif

#include "core/clock.h"
#include "core/counts.h"
#include "core/state.h"
#include "core/trace.h"
#include "midi/device_watch.h"
#include "settings/msc_over_ethernet.h"
#include "translate/encoders.h"
#include "translate/midi_in.h"

namespace surfmix {
namespace {

// The address is in network order, so its bytes in memory are already in reading order and no swap
// is needed.
std::string Dotted(std::uint32_t address) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&address);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

// Atomic because the sending and receiving threads add while another thread may read. `malformed`
// is indexed by DatagramFault; its kNone slot stays 0.
struct Counters {
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> unsent{0};
    std::atomic<std::uint64_t> taken{0};
    std::atomic<std::uint64_t> from_elsewhere{0};
    std::array<std::atomic<std::uint64_t>, net::kDatagramFaults> malformed{};
};
Counters g_counts;

net::DatagramApi* g_api = nullptr;  // main thread writes it before any thread of ours runs

// Towards the console. The mutex (innermost, nothing taken under it) guards the socket and the
// failure flag between the dispatcher's sends and the main loop's reopen.
struct Out {
    std::mutex mutex;
    bool on = false;
    std::unique_ptr<net::DatagramSocket> socket;
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    // Limits the trace to one line when sending starts to fail and one when it recovers, however
    // many SETs fail between.
    bool failing = false;        // a send failed and was said; the next that works says so
    std::uint32_t last_try = 0;  // tick of the last open attempt
};
Out g_out;

// From the console. Main thread only, except what the receiver's thread reads: the socket
// (alive while the thread runs), the console's address, and the failure it raises.
struct In {
    bool on = false;
    std::unique_ptr<net::DatagramSocket> socket;
    std::thread thread;
    std::uint16_t port = 0;
    // False when the address setting did not parse: the port is still opened, but Accepted then
    // turns every sender away.
    bool address_known = false;
    std::uint32_t console = 0;
    bool this_machine = false;  // the console is named by 127.0.0.1 or localhost
    // Set by the receiver just before it returns; the thread still has to be joined before another
    // can be started.
    std::atomic<bool> failed{false};
    bool said_failing = false;
    std::uint32_t last_try = 0;
};
In g_in;

// Which senders are this machine's, judged by the platform and kept a second: a flood of
// datagrams costs a lookup each, not a socket. Receiver thread only.
class LocalAddresses {
  public:
    // Answers from the table while the entry is younger than kKeepMs, else asks the platform
    // again. An address judged at tick 5000 is answered from the table up to 5999 and looked up
    // anew at 6000.
    bool Judge(net::DatagramApi& api, std::uint32_t address, std::uint32_t now) {
        Entry* slot = nullptr;
        for (Entry& e : entries_) {
            if (!e.used || e.address != address) continue;
            if (TicksSince(e.judged, now) < kKeepMs) return e.local;
            // Known but too old: its own entry is renewed, so one address never takes up two.
            slot = &e;
            break;
        }
        if (slot == nullptr) {
            // A free entry, else the one judged longest ago.
            slot = &entries_[0];
            for (Entry& e : entries_) {
                if (!e.used) {
                    slot = &e;
                    break;
                }
                if (TicksSince(e.judged, now) > TicksSince(slot->judged, now)) slot = &e;
            }
        }
        *slot = Entry{true, address, api.IsLocalAddress(address), now};
        return slot->local;
    }
    // The table has no lock, so this may run only while no receiver thread does.
    void Clear() { entries_ = {}; }

  private:
    static constexpr std::uint32_t kKeepMs = 1000;
    struct Entry {
        bool used = false;
        std::uint32_t address = 0;
        bool local = false;
        std::uint32_t judged = 0;
    };
    std::array<Entry, 16> entries_{};
};
LocalAddresses g_local;

std::string OutTarget() {
    return Dotted(g_out.address) + ":" + std::to_string(g_out.port);
}

// The dispatcher's sender: one datagram per SET, never held back.
void SendDatagram(const std::uint8_t* sysex, std::size_t length) {
    std::uint8_t datagram[net::kMscDatagramMax];
    const std::size_t size = net::BuildMscDatagram(sysex, length, datagram, sizeof datagram);
    if (size == 0) return NoteSendDropped(Drop::kFailedSend);
    std::lock_guard<std::mutex> hold(g_out.mutex);
    if (!g_out.socket) {
        g_counts.unsent.fetch_add(1, std::memory_order_relaxed);
        return NoteSendDropped(Drop::kNoPort);
    }
    const int n = g_out.socket->SendTo(datagram, size, g_out.address, g_out.port);
    // A short count is treated like an error: a datagram that went out only in part is of no use
    // to the console.
    if (n == static_cast<int>(size)) {
        g_counts.sent.fetch_add(1, std::memory_order_relaxed);
        if (g_out.failing) {
            g_out.failing = false;
            Trace("MSC over Ethernet: sending to " + OutTarget() + " works again");
        }
        return;
    }
    g_counts.unsent.fetch_add(1, std::memory_order_relaxed);
    NoteSendDropped(Drop::kFailedSend);
    if (!g_out.failing) {
        g_out.failing = true;
        Trace("MSC over Ethernet: sending to " + OutTarget() + " failed (" +
              g_out.socket->ErrorText() + "); every SET is tried, said again when one goes");
    }
}

bool OpenOut(bool first) {
    std::string error;
    // Opened before the mutex is taken, so a SET being sent meanwhile does not wait for the open.
    auto socket = g_api->Open(0, 0, &error);
    std::lock_guard<std::mutex> hold(g_out.mutex);
    // Noted on failure as well as success, since MscOverEthernetPass spaces its attempts by it.
    g_out.last_try = TickCount();
    if (!socket) {
        if (first) {
            Trace("MSC over Ethernet: no socket to send to " + OutTarget() + " (" + error +
                  "); tried again once a second");
        }
        return false;
    }
    g_out.socket = std::move(socket);
    Trace("MSC over Ethernet: the console's MSC goes to " + OutTarget() +
          (first ? "" : " (a socket opened again)"));
    return true;
}

// The console's own address passes at once. Only when the settings name the console by loopback
// does any other address of this machine pass too, because the console may then send from one of
// those.
bool Accepted(std::uint32_t from, std::uint32_t now) {
    if (!g_in.address_known) return false;
    if (from == g_in.console) return true;
    return g_in.this_machine && g_local.Judge(*g_api, from, now);
}

void Receive(net::DatagramSocket& socket) {
    // One more than the largest datagram taken: a bigger one is known by its size.
    std::uint8_t data[net::kMscDatagramMax + 1];
    for (;;) {
        std::uint32_t from = 0;
        const int n = socket.ReceiveOrWake(data, sizeof data, &from);
        // Tested ahead of the error check, so being asked to stop is not reported as a failure.
        if (n == net::kReceiveWoken) return;
        if (n < 0) {
            Trace("MSC over Ethernet: receiving on UDP port " + std::to_string(g_in.port) +
                  " failed (" + socket.ErrorText() + "); tried again once a second");
            g_in.failed.store(true);
            return;
        }
        // Taken before the checks, so ConsoleMscIn gets the time of arrival rather than the time
        // the checks ended.
        const std::uint32_t arrived = TickCount();
        if (!Accepted(from, arrived)) {
            // The first says who: a console set up with another address is found at once.
            if (g_counts.from_elsewhere.fetch_add(1, std::memory_order_relaxed) == 0) {
                Trace("MSC over Ethernet: a datagram from " + Dotted(from) +
                      ", not the console's address, dropped; such drops are counted");
            }
            continue;
        }
        const std::size_t size = std::min(static_cast<std::size_t>(n), sizeof data);
        // The buffer holds 140 + 1 = 141 bytes, so a count above 140 means the datagram was too
        // long, and it is refused without being parsed.
        const net::MscDatagramIn in =
            static_cast<std::size_t>(n) > net::kMscDatagramMax
                ? net::MscDatagramIn{net::DatagramFault::kTooBig, nullptr, 0}
                : net::ParseMscDatagram(data, size);
        if (in.fault != net::DatagramFault::kNone) {
            g_counts.malformed[static_cast<std::size_t>(in.fault)].fetch_add(
                1, std::memory_order_relaxed);
            continue;
        }
        g_counts.taken.fetch_add(1, std::memory_order_relaxed);
        // in.sysex points into `data`, which the next receive overwrites.
        ConsoleMscIn(in.sysex, in.length, arrived);
    }
}

// The flag is cleared before the thread starts; cleared afterwards, it could wipe out a failure
// the new thread had just raised. The thread gets a plain pointer, so g_in.socket must not be
// reset until it has been joined.
void StartReceiver() {
    g_in.failed.store(false);
    net::DatagramSocket* socket = g_in.socket.get();
    g_in.thread = std::thread([socket] {
#ifdef __linux__
        pthread_setname_np(pthread_self(), "msc-net-in");
#endif
        Receive(*socket);
    });
}

// Opens the listening socket and starts the receiver on it. The caller must have joined any
// earlier receiver, because the socket is replaced here and assigning to a joinable std::thread
// ends the program.
bool OpenIn(bool first) {
    std::string error;
    g_in.last_try = TickCount();
    g_in.socket = g_api->Open(0, g_in.port, &error);
    if (!g_in.socket) {
        // One line per outage: the flag stays set through the retries and is cleared once the port
        // opens.
        if (!g_in.said_failing) {
            g_in.said_failing = true;
            Trace("MSC over Ethernet: cannot listen on UDP port " + std::to_string(g_in.port) +
                  " (" + error + "); tried again once a second");
        }
        return false;
    }
    const std::string from = g_in.this_machine    ? "any address of this machine"
                             : g_in.address_known ? Dotted(g_in.console)
                                                  : "nobody: IP_Address is no IPv4 address";
    Trace("MSC over Ethernet: the console's MSC is taken from UDP port " +
          std::to_string(g_in.port) + ", from " + from + (first ? "" : " (listening again)"));
    g_in.said_failing = false;
    StartReceiver();
    return true;
}

// Wake, join, then reset: the wake ends a blocking receive, without which the join could wait
// forever, and the socket may go only when the thread no longer uses it. A receiver that already
// returned after a failure is joined here too. Does no harm when nothing was started.
void StopReceiver() {
    if (g_in.thread.joinable()) {
        if (g_in.socket) g_in.socket->Wake();
        g_in.thread.join();
    }
    g_in.socket.reset();
}

}  // namespace

// Starts at 1 to pass over kNone. With 3 from elsewhere, 2 too short and 1 with a wrong magic the
// result is 6.
std::uint64_t MscNetCounts::Dropped() const {
    std::uint64_t dropped = from_elsewhere;
    for (std::size_t i = 1; i < malformed.size(); ++i)
        dropped += malformed[i];
    return dropped;
}

// Stops any earlier run first, so the counters, the address table and g_api change while no
// receiver is running. With neither port set it ends there, and both directions stay off.
void StartMscOverEthernet(net::DatagramApi& api) {
    StopMscOverEthernet();
    g_api = &api;
    g_counts.sent = g_counts.unsent = g_counts.taken = g_counts.from_elsewhere = 0;
    for (auto& c : g_counts.malformed)
        c = 0;
    g_local.Clear();
    const auto out_port = MscOverEthernetPort(ConsoleOutName);
    const auto in_port = MscOverEthernetPort(ConsoleInName);
    if (!out_port && !in_port) return;
    const auto address = net::ParseIpv4(ConsoleAddress);
    if (!address) {
        Trace("MSC over Ethernet: IP_Address '" + ConsoleAddress +
              "' is no IPv4 address: no MSC goes to the console, and none is taken from it");
    }
    if (out_port) {
        g_out.on = true;
        g_out.port = *out_port;
        // 0 stands for an address that did not parse: no socket is opened, now or in
        // MscOverEthernetPass, and each SET is dropped as kNoPort.
        g_out.address = address.value_or(0);
        g_out.failing = false;
        // Installed whatever the socket does: no SET goes to a MIDI output meanwhile.
        SetMscNetworkSender(&SendDatagram);
        if (address) OpenOut(true);
    }
    if (in_port) {
        g_in.on = true;
        g_in.port = *in_port;
        // These fields are read by the receiver without a lock, so they must be set before OpenIn
        // starts it.
        g_in.address_known = address.has_value();
        g_in.console = address.value_or(0);
        g_in.this_machine = net::ConsoleIsThisMachine(ConsoleAddress);
        g_in.said_failing = false;
        OpenIn(true);
    }
}

// Retries whatever is down, at most once per kDeviceLookIntervalMs for each direction. A failed
// send alone does not reopen the outgoing socket; only a missing one is opened.
void MscOverEthernetPass() {
    const std::uint32_t now = TickCount();
    if (g_in.on && (g_in.failed.load() || !g_in.socket) &&
        TicksSince(g_in.last_try, now) >= midi::kDeviceLookIntervalMs) {
        // Joins the receiver that gave up and frees its socket, and with it the UDP port, before
        // the same port is opened again.
        StopReceiver();
        OpenIn(false);
    }
    if (g_out.on && g_out.address != 0) {
        bool open = false;
        std::uint32_t last = 0;
        {
            // State is copied out and the lock dropped, because OpenOut takes this same
            // non-recursive mutex and would deadlock under it.
            std::lock_guard<std::mutex> hold(g_out.mutex);
            open = g_out.socket != nullptr;
            last = g_out.last_try;
        }
        if (!open && TicksSince(last, now) >= midi::kDeviceLookIntervalMs) OpenOut(false);
    }
}

void StopMscOverEthernet() {
    // Read before the flags are cleared, so the closing counts are traced only if something ran;
    // StartMscOverEthernet calls this every time.
    const bool was_on = g_in.on || g_out.on;
    StopReceiver();
    g_in.on = false;
    // Taken out before the socket goes. A send already under way either finishes under the mutex
    // or finds no socket and counts as unsent.
    if (g_out.on) SetMscNetworkSender(nullptr);
    {
        std::lock_guard<std::mutex> hold(g_out.mutex);
        g_out.socket.reset();
        g_out.on = false;
    }
    if (!was_on) return;
    const MscNetCounts c = MscOverEthernetCounts();
    Trace("MSC over Ethernet: " + std::to_string(c.sent) + " sent, " + std::to_string(c.unsent) +
          " not sent, " + std::to_string(c.taken) + " taken, " + std::to_string(c.Dropped()) +
          " dropped (" + std::to_string(c.from_elsewhere) + " from another sender)");
}

bool MscOutOverEthernet() {
    return g_out.on;
}
bool MscInOverEthernet() {
    return g_in.on;
}

// Each counter is loaded by itself, so while traffic flows the figures may be a datagram or so
// apart from one another.
MscNetCounts MscOverEthernetCounts() {
    MscNetCounts c;
    c.sent = g_counts.sent.load();
    c.unsent = g_counts.unsent.load();
    c.taken = g_counts.taken.load();
    c.from_elsewhere = g_counts.from_elsewhere.load();
    for (std::size_t i = 0; i < c.malformed.size(); ++i)
        c.malformed[i] = g_counts.malformed[i].load();
    return c;
}

}  // namespace surfmix
