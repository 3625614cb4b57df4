// Loopback TCP helpers shared by the scripted instrument and its client:
// sockets on 127.0.0.1 only, waits with deadlines, socket options. Written
// once over the per-system calls of net.h.
#ifndef ZTSOCK_TOOLS_SIM_LOOPBACK_H
#define ZTSOCK_TOOLS_SIM_LOOPBACK_H

#include <chrono>
#include <cstdint>
#include <string>

#include "tools/sim/fd.h"
#include "tools/sim/net.h"

namespace zt::sim {

// A non-blocking listening socket bound to 127.0.0.1:port (0 = ephemeral).
// receiveBuffer > 0 sets SO_RCVBUF before listen(), so accepted sockets
// inherit it and advertise a small window from their first segment on.
// Throws std::system_error on failure.
Fd listenLoopback(std::uint16_t port, int receiveBuffer = 0);

// A blocking socket connected to 127.0.0.1:port. receiveBuffer > 0 sets
// SO_RCVBUF before connect() for the same reason as above. Throws
// std::system_error on failure (ECONNREFUSED when nobody listens).
Fd connectLoopback(std::uint16_t port, int receiveBuffer = 0);

// The local port of a bound socket. Throws std::system_error.
std::uint16_t localPort(NativeSocket fd);

// A TCP port on 127.0.0.1 on which nothing listens right now (bound once,
// then closed), outside the range the system picks ephemeral ports from.
std::uint16_t unusedLoopbackPort();

// The name a reverse lookup of 127.0.0.1 gives here, or "" when none does.
inline std::string loopbackName() { return net::loopbackName(); }

// Accepts one pending connection as a non-blocking socket with TCP_NODELAY.
// Returns an invalid Fd when none is pending or the accept failed (the
// peer may have given up already; the caller simply waits again).
Fd acceptNonBlocking(NativeSocket listener);

// Socket options; failures are ignored because each is a tuning that the
// caller can live without.
inline void setNoDelay(NativeSocket fd, bool on) { net::setNoDelay(fd, on); }

// Makes the next close() abort the connection with a RST instead of a FIN.
inline void setLingerZero(NativeSocket fd) { net::setLingerZero(fd); }

// Waits until fd is ready for what (net::kReadable, net::kWritable) or the
// deadline passes: > 0 ready, 0 the deadline passed, -1 failed.
inline int pollUntil(NativeSocket fd, unsigned what,
                     Clock::time_point deadline) {
  return net::waitReady(fd, what, deadline);
}

// Milliseconds from now until the deadline, rounded up so that a wait never
// ends before it; 0 once it has passed.
int millisecondsUntil(Clock::time_point deadline);

}  // namespace zt::sim

#endif
