// What the scripted instrument's two socket backends share: the calls that
// BSD sockets and Windows Sockets spell alike (net_bsd.cc), and the
// system's headers for them. Included by net_bsd.cc, net_posix.cc and
// net_win32.cc only.
#ifndef ZTSOCK_TOOLS_SIM_NET_BSD_H
#define ZTSOCK_TOOLS_SIM_NET_BSD_H

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <cstdint>

#include "tools/sim/net.h"

namespace zt::sim::net {

#ifdef _WIN32
using SockLen = int;
#else
using SockLen = socklen_t;
#endif

// Starts the socket library once per process where there is one to start
// (Windows Sockets); nothing on POSIX. Every call that may come first makes
// it.
void startSockets();

sockaddr_in loopbackAddress(std::uint16_t port);

// setsockopt of one option value; failures ignored (tunings).
template <typename T>
void setOption(NativeSocket socket, int level, int name, const T &value) {
  ::setsockopt(socket, level, name, reinterpret_cast<const char *>(&value),
               sizeof value);
}

}  // namespace zt::sim::net

#endif
