// What discovery's sockets do alike on every system: ownership moves and
// closes, and the address texts and byte orders (done by hand, so that no
// system header is needed).
#include "tools/ztsock/discovery/discovery_net.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <utility>

namespace zt::tool::discovery {

UdpSocket::UdpSocket(UdpSocket &&other) noexcept
    : fd_(std::exchange(other.fd_, sim::kNoSocket)) {}
UdpSocket &UdpSocket::operator=(UdpSocket &&other) noexcept {
  if (this != &other) {
    closeSocket(std::exchange(fd_, std::exchange(other.fd_, sim::kNoSocket)));
  }
  return *this;
}
UdpSocket::~UdpSocket() { closeSocket(fd_); }

TcpProbe::TcpProbe(TcpProbe &&other) noexcept
    : fd_(std::exchange(other.fd_, sim::kNoSocket)) {}
TcpProbe &TcpProbe::operator=(TcpProbe &&other) noexcept {
  if (this != &other) {
    closeSocket(std::exchange(fd_, std::exchange(other.fd_, sim::kNoSocket)));
  }
  return *this;
}
TcpProbe::~TcpProbe() { closeSocket(fd_); }

std::uint32_t toNetworkOrder(std::uint32_t hostOrder) {
  if constexpr (std::endian::native == std::endian::big) return hostOrder;
  return (hostOrder >> 24) | ((hostOrder >> 8) & 0xff00u) |
         ((hostOrder << 8) & 0xff0000u) | (hostOrder << 24);
}

std::string dottedAddress(std::uint32_t addr) {
  // Network order: the first byte in memory is the first part.
  unsigned char bytes[4];
  static_assert(sizeof bytes == sizeof addr);
  std::memcpy(bytes, &addr, sizeof bytes);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2],
                bytes[3]);
  return text;
}

}  // namespace zt::tool::discovery
