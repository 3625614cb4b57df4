// ResourceAddress: where a device session goes, parsed from what instrument
// users write: "host:port" or "TCPIP[board]::host::port::SOCKET".
#ifndef ZTSOCK_TOOLS_ZTSOCK_SUPPORT_RESOURCE_ADDRESS_H
#define ZTSOCK_TOOLS_ZTSOCK_SUPPORT_RESOURCE_ADDRESS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zt::tool {

struct ResourceAddress {
  std::string host;  // a dotted IPv4 address or a host name
  std::uint16_t port = 0;
  // The interface board; it becomes the interface record's logical unit,
  // so that sessions on different boards live on different interfaces.
  int board = 0;

  // "host:port", as the lines of the tool show it.
  std::string display() const;
};

// Parses "host:port" or "TCPIP[board]::host::port::SOCKET" (the words
// TCPIP and SOCKET in any case). The port must be 1..65535, the board
// 0..9999. On failure returns nullopt and says why in *error (if given).
std::optional<ResourceAddress> parseResourceAddress(std::string_view text,
                                                    std::string *error);

// A TCP port number 0..65535 in decimal, nothing around it.
std::optional<std::uint16_t> parsePort(std::string_view text);

}  // namespace zt::tool

#endif
