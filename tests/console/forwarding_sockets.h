// The platform's sockets passed through call by call: a test's socket layer derives from it and
// overrides only the calls it changes (a connect that hangs, say).
#pragma once

#include <cstdint>
#include <string>

#include "console/socket_api.h"

namespace surfmix::test {

// Hands each call it overrides to the platform's socket object with the arguments unchanged, and
// returns the answer as it came. A derived class replaces single calls and reaches the real ones
// through api_. The overrides are independent: the platform object does not know of the derived
// class, so replacing Connect leaves ConnectOrWake as it was, and a test that wants both changed
// must override both.
class ForwardingSockets : public net::SocketApi {
  public:
    net::Handle OpenTcp() override { return api_.OpenTcp(); }
    int SetOption(net::Handle s, net::Option o) override { return api_.SetOption(s, o); }
    int Connect(net::Handle s, std::uint32_t a, std::uint16_t p) override {
        return api_.Connect(s, a, p);
    }
    int Pending(net::Handle s, std::int32_t* c) override { return api_.Pending(s, c); }
    int Receive(net::Handle s, char* b, int n) override { return api_.Receive(s, b, n); }
    int Send(net::Handle s, const char* d, int n) override { return api_.Send(s, d, n); }
    int WaitReadable(net::Handle s, int ms) override { return api_.WaitReadable(s, ms); }
    net::Handle OpenWake() override { return api_.OpenWake(); }
    void Wake(net::Handle w) override { api_.Wake(w); }
    void CloseWake(net::Handle w) override { api_.CloseWake(w); }
    int WaitReadableOrWake(net::Handle s, net::Handle w, int ms) override {
        return api_.WaitReadableOrWake(s, w, ms);
    }
    int ConnectOrWake(net::Handle s, std::uint32_t a, std::uint16_t p, net::Handle w,
                      int ms) override {
        return api_.ConnectOrWake(s, a, p, w, ms);
    }
    void Shutdown(net::Handle s) override { api_.Shutdown(s); }
    void Close(net::Handle s) override { api_.Close(s); }
    int LastError() override { return api_.LastError(); }
    void ClearError() override { api_.ClearError(); }
    std::uint32_t ParseAddress(const std::string& t) override { return api_.ParseAddress(t); }

  protected:
    // Bound when the object is made and not owned. A later SetSockets with this object does not
    // change it, so forwarded calls do not come back here.
    net::SocketApi& api_ = net::PlatformSockets();
};

}  // namespace surfmix::test
