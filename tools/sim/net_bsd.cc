// The socket calls of the scripted instrument that are the same on every
// system; each backend (net_posix.cc, net_win32.cc) keeps only what differs.
#include "tools/sim/net_bsd.h"

namespace zt::sim::net {

sockaddr_in loopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void setReceiveBuffer(NativeSocket socket, int bytes) {
  if (bytes > 0) setOption(socket, SOL_SOCKET, SO_RCVBUF, bytes);
}

void setNoDelay(NativeSocket socket, bool on) {
  setOption(socket, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

void setLingerZero(NativeSocket socket) {
  linger value{};
  value.l_onoff = 1;
  value.l_linger = 0;
  setOption(socket, SOL_SOCKET, SO_LINGER, value);
}

bool bindLoopback(NativeSocket socket, std::uint16_t port) {
  sockaddr_in address = loopbackAddress(port);
  return ::bind(socket, reinterpret_cast<sockaddr *>(&address),
                sizeof address) == 0;
}

bool listenOn(NativeSocket socket, int backlog) {
  return ::listen(socket, backlog) == 0;
}

bool localPort(NativeSocket socket, std::uint16_t &port) {
  sockaddr_in address{};
  SockLen length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) !=
      0) {
    return false;
  }
  port = ntohs(address.sin_port);
  return true;
}

std::string loopbackName() {
  startSockets();
  sockaddr_in sa = loopbackAddress(0);
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr *>(&sa), sizeof sa, host,
                    sizeof host, nullptr, 0, NI_NAMEREQD) != 0) {
    return "";
  }
  return host;
}

}  // namespace zt::sim::net
