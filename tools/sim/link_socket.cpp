#include "tools/sim/link_socket.h"

#include "console/socket.h"
#include "console/socket_api.h"

namespace surfmix::sim::net {
namespace {

// The platform's own sockets, never a test's fault-injecting wrapper: faults meant for the
// bridge must not break the simulated devices it talks to.
surfmix::net::SocketApi& Api() {
    return surfmix::net::PlatformSockets();
}

}  // namespace

void Startup() {
    SocketLayerStart();
}
void Cleanup() {
    SocketLayerStop();
}

Handle Listen(std::uint16_t port, std::uint16_t* actual) {
    Handle s = Api().OpenTcp();
    if (s == 0) return 0;
    Api().SetOption(s, surfmix::net::Option::ReuseAddress);
    if (Api().Listen(s, Api().ParseAddress("127.0.0.1"), port, actual) != 0) {
        Api().Close(s);
        return 0;
    }
    return s;
}

Handle Accept(Handle listener) {
    Handle s = Api().Accept(listener);
    // Every MIDI message is a small write that must leave at once.
    if (s != 0) Api().SetOption(s, surfmix::net::Option::NoDelay);
    return s;
}

Handle WaitReadable(Handle a, Handle b, int ms) {
    surfmix::net::Readiness r[2];
    int n = 0;
    if (a != 0) r[n++].socket = a;
    if (b != 0) r[n++].socket = b;
    if (n == 0 || Api().WaitAny(r, n, ms) <= 0) return 0;
    for (int i = 0; i < n; ++i) {
        if (r[i].readable) return r[i].socket;
    }
    return 0;
}

long Receive(Handle h, void* buffer, std::size_t size) {
    const int want = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
    return Api().Receive(h, static_cast<char*>(buffer), want);
}

bool SendAll(Handle h, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const int chunk = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
        const int n = Api().Send(h, p, chunk);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void Close(Handle h) {
    if (h != 0) Api().Close(h);
}

}  // namespace surfmix::sim::net
