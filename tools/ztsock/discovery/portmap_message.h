// The one portmapper call of discovery: GETPORT for the VXI-11 core
// service over TCP, sent as a broadcast to UDP port 111, and the parse of
// the replies. An instrument that answers has a VXI-11 server, and so very
// likely a raw socket port as well, which discovery then tries. Replies come
// from any machine, so every length is checked.
#ifndef ZTSOCK_TOOLS_ZTSOCK_DISCOVERY_PORTMAP_MESSAGE_H
#define ZTSOCK_TOOLS_ZTSOCK_DISCOVERY_PORTMAP_MESSAGE_H

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zt::tool::discovery {

inline constexpr std::uint16_t kPortmapPort = 111;

// The RPC call message (ONC RPC version 2, no authentication).
std::vector<std::uint8_t> buildGetPortCall(std::uint32_t xid);

// The port in a successful reply to the call with xid; nullopt for any
// other message, a failed call, a port of 0 (not registered) or one above
// 65535.
std::optional<std::uint16_t> parseGetPortReply(
    std::span<const std::uint8_t> bytes, std::uint32_t xid);

}  // namespace zt::tool::discovery

#endif
