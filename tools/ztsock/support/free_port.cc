#include "tools/ztsock/support/free_port.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "tools/sim/net.h"

namespace zt::tool {

std::optional<std::uint16_t> findFreePort() {
  sim::Fd s(sim::net::openStream(false));
  if (!s) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = 0;
  if (::bind(s.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) !=
      0) {
    return std::nullopt;
  }
  socklen_t length = sizeof address;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr *>(&address), &length) !=
      0) {
    return std::nullopt;
  }
  return ntohs(address.sin_port);
}

}  // namespace zt::tool
