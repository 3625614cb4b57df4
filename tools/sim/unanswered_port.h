// UnansweredPort: a listening port on 127.0.0.1 whose backlog is full, so
// that a connect to it never completes: the system drops every further
// connection request and the peer keeps retrying until its own limit. This
// is what a host that never answers looks like to a client, without
// leaving the machine.
#ifndef ZTSOCK_TOOLS_SIM_UNANSWERED_PORT_H
#define ZTSOCK_TOOLS_SIM_UNANSWERED_PORT_H

#include <cstdint>
#include <vector>

#include "tools/sim/fd.h"

namespace zt::sim {

// Owned by whoever constructs it; the destructor closes the listener and
// the connections that fill its backlog. No thread of its own.
class UnansweredPort {
 public:
  // Listens with a backlog of 0 and connects to itself until the queue of
  // connections nobody accepts is full. Throws std::system_error when a
  // socket call fails or the queue does not fill.
  UnansweredPort();
  UnansweredPort(const UnansweredPort &) = delete;
  UnansweredPort &operator=(const UnansweredPort &) = delete;

  std::uint16_t port() const { return port_; }

 private:
  Fd listener_;
  std::vector<Fd> fillers_;  // connected or still trying; never accepted
  std::uint16_t port_ = 0;
};

}  // namespace zt::sim

#endif
