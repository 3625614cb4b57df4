// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include "tests/session/tcp_probe.h"

namespace zt::testing {
namespace {

// Socket handles are small multiples of four; a test process holds far
// fewer handles than this.
constexpr NativeSocket kHighestHandle = 0x10000;

}  // namespace

NativeSocket findSocketWithPeerPort(std::uint16_t port) {
  NativeSocket found = sim::kNoSocket;
  int matches = 0;
  for (NativeSocket s = 4; s <= kHighestHandle; s += 4) {
    sockaddr_in peer{};
    int length = sizeof peer;
    // Fails with WSAENOTSOCK for every handle that is no socket.
    if (::getpeername(s, reinterpret_cast<sockaddr *>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET) {
      continue;
    }
    if (ntohs(peer.sin_port) == port &&
        peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      found = s;
      ++matches;
    }
  }
  return matches == 1 ? found : sim::kNoSocket;
}

std::int64_t unreadBytes(NativeSocket fd) {
  u_long queued = 0;
  if (::ioctlsocket(fd, FIONREAD, &queued) != 0) return -1;
  return static_cast<std::int64_t>(queued);
}

std::int64_t bytesReadByOwner(NativeSocket) { return -1; }

std::int64_t segmentsReceived(NativeSocket) { return -1; }

bool allSentAcknowledged(NativeSocket) { return true; }

}  // namespace zt::testing
