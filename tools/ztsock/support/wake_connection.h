// A connection of the tool's own to its commander's port, made to wake a
// read that waits for a peer (a commander's wait for a client may not be
// bounded by the read's deadline). The only platform piece of listen
// (wake_connection.cc, wake_connection_win32.cc).
#ifndef ZTSOCK_TOOLS_ZTSOCK_SUPPORT_WAKE_CONNECTION_H
#define ZTSOCK_TOOLS_ZTSOCK_SUPPORT_WAKE_CONNECTION_H

#include <cstdint>
#include <string>

#include "tools/sim/fd.h"

namespace zt::tool {

// Connects to address:port, address a dotted IPv4 text ("" or "0.0.0.0":
// 127.0.0.1, which every address includes). An invalid Fd when the connect
// fails; nobody to wake then.
sim::Fd connectToCommander(const std::string &address, std::uint16_t port);

}  // namespace zt::tool

#endif
