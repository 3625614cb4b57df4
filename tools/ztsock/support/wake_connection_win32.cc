// The wake connection on Windows: a Winsock stream socket (from the
// scripted instrument's own socket calls, which start Winsock and keep the
// socket from child processes), connected blocking.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include "tools/sim/net.h"
#include "tools/ztsock/support/wake_connection.h"

namespace zt::tool {

sim::Fd connectToCommander(const std::string &address, std::uint16_t port) {
  sim::Fd fd(sim::net::openStream(false));
  if (!fd) return fd;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (address.empty() ||
      ::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1 ||
      to.sin_addr.s_addr == htonl(INADDR_ANY)) {
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    return sim::Fd();
  }
  return fd;
}

}  // namespace zt::tool
