// Test helpers for the platform suites: sockets and events released at the
// end of a scope, and connections over 127.0.0.1 on ports the system picks.
// They go through the layer under test (its sockets are its own values; on
// Windows entries of its socket table), so they cannot be the scripted
// instrument's helpers (tools/sim/loopback.h), which keep off that layer on
// purpose; the socket owner is the one both use (tools/sim/unique_socket.h).
#ifndef ZTSOCK_TESTS_PLATFORM_LOOPBACK_H
#define ZTSOCK_TESTS_PLATFORM_LOOPBACK_H

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/event.h"
#include "platform/socket.h"
#include "tools/sim/unique_socket.h"

namespace plat_test {

struct PlatSocketTraits {
  using Value = plat::Socket;
  static constexpr Value kNone = plat::kNoSocket;
  // A failed create's value is no socket either.
  static bool isSocket(Value s) {
    return s != plat::kNoSocket && s != plat::kInvalidSocket;
  }
  static void close(Value s) { plat::sockClose(s); }
};

// Owns one socket of the layer under test; move-only.
using ScopedSocket = zt::sim::UniqueSocket<PlatSocketTraits>;

// Owns one event; move-only.
class ScopedEvent {
 public:
  ScopedEvent() : e_(plat::createEvent()) {}
  ~ScopedEvent() { plat::closeEvent(e_); }
  ScopedEvent(const ScopedEvent &) = delete;
  ScopedEvent &operator=(const ScopedEvent &) = delete;

  plat::EventHandle get() const { return e_; }

 private:
  plat::EventHandle e_;
};

inline std::uint32_t loopbackAddr() { return plat::parseDotted("127.0.0.1"); }

// A socket listening on 127.0.0.1 at a port the system chose.
inline ScopedSocket listenOnLoopback(std::uint16_t *port) {
  plat::sockStartup(0x0101);
  ScopedSocket s(plat::sockStream());
  if (!s.valid() || plat::sockBind(s.get(), loopbackAddr(), 0) != 0 ||
      plat::sockListen(s.get(), 8) != 0) {
    ADD_FAILURE() << "no loopback listener, socket error "
                  << plat::lastSocketError();
    return ScopedSocket();
  }
  *port = plat::localPort(s.get());
  return s;
}

struct Connection {
  ScopedSocket client;
  ScopedSocket server;  // the accepted end
};

// One connection over loopback; both ends blocking.
inline Connection connectLoopback() {
  Connection c;
  std::uint16_t port = 0;
  ScopedSocket listener = listenOnLoopback(&port);
  if (!listener.valid()) return c;
  c.client.reset(plat::sockStream());
  if (!c.client.valid() ||
      plat::sockConnect(c.client.get(), loopbackAddr(), port) != 0) {
    ADD_FAILURE() << "connect failed, socket error " << plat::lastSocketError();
    return c;
  }
  c.server.reset(plat::sockAccept(listener.get()));
  if (!c.server.valid()) {
    ADD_FAILURE() << "accept failed, socket error " << plat::lastSocketError();
  }
  return c;
}

// Receives exactly len bytes within a bounded number of readiness waits.
inline bool recvAll(plat::Socket s, char *buffer, int len) {
  int got = 0;
  while (got < len) {
    if (plat::sockWait(s, plat::WaitFor::kRead, 10000) != 1) return false;
    const int n = plat::sockRecv(s, buffer + got, len - got);
    if (n <= 0) return false;
    got += n;
  }
  return true;
}

}  // namespace plat_test

#endif
