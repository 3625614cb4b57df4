#include "tools/ztsock/support/wake_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace zt::tool {

sim::Fd connectToCommander(const std::string &address, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (address.empty() ||
      ::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1 ||
      to.sin_addr.s_addr == htonl(INADDR_ANY)) {
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  sim::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr *>(&to), sizeof to);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EISCONN) return sim::Fd();
  return fd;
}

}  // namespace zt::tool
