// The few loopback socket calls the simulator's MIDI link needs, over the console link's socket
// layer. Handles are that layer's; 0 is none.
#pragma once

#include <cstddef>
#include <cstdint>

namespace surfmix::sim::net {

using Handle = std::uintptr_t;

void Startup();
void Cleanup();
// Listens on 127.0.0.1:port (0 picks one); *actual is the port taken. 0 on failure.
Handle Listen(std::uint16_t port, std::uint16_t* actual);
Handle Accept(Handle listener);
// Waits at most ms for one of the two (0 = left out) to be readable; returns the readable one
// (the first when both are), 0 when none is.
Handle WaitReadable(Handle a, Handle b, int ms);
// Bytes read, 0 when the peer closed, -1 on an error.
long Receive(Handle h, void* buffer, std::size_t size);
// Writes all of it; false when the connection broke.
bool SendAll(Handle h, const void* data, std::size_t size);
void Close(Handle h);

}  // namespace surfmix::sim::net
