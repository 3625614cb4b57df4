// A TCP port that nobody listens on right now, for a commander session
// whose port the tool chooses. Another program may take it before the
// driver binds it, so callers retry with a fresh one.
#ifndef ZTSOCK_TOOLS_ZTSOCK_SUPPORT_FREE_PORT_H
#define ZTSOCK_TOOLS_ZTSOCK_SUPPORT_FREE_PORT_H

#include <cstdint>
#include <optional>

namespace zt::tool {

// Binds port 0 on all addresses (as the driver's commander does), reads the
// port the system chose and closes the socket again. nullopt when the
// system has none to give.
std::optional<std::uint16_t> findFreePort();

// How many fresh ports a caller tries before it gives up.
inline constexpr int kFreePortAttempts = 5;

}  // namespace zt::tool

#endif
