// The local address a commander session listens on, which a host may choose
// without any change to its calls: the environment variable
// ZTSOCK_COMMANDER_BIND, read at every commander open. Without it the
// listening socket takes every local address.
#ifndef ZTSOCK_ENTRY_COMMANDER_BIND_H
#define ZTSOCK_ENTRY_COMMANDER_BIND_H

#include <cstdint>

#include "platform/socket.h"

namespace zt {

inline constexpr const char *kCommanderBindVariable = "ZTSOCK_COMMANDER_BIND";

// The address the text names, in network byte order: absent (null) or empty
// is every address (plat::kAddrAny); four decimal parts 0..255 joined by
// dots are that address. false for anything else.
bool commanderBindAddressOf(const char *text, std::uint32_t *addr);

// Binds the commander's listening socket s to port at the address the
// variable names. Returns 0, or plat::kSocketError with the socket error
// for the open to translate: the system's when the bind fails (10049 for an
// address that is not this machine's), 10049 when the variable names no
// IPv4 address. A failure while the variable is set is reported with the
// variable's name and value.
int bindCommander(plat::Socket s, std::uint16_t port);

}  // namespace zt

#endif
