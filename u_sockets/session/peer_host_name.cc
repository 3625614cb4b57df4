#include "u_sockets/session/peer_host_name.h"

#include <cstring>

#include "platform/critical_section.h"
#include "platform/socket.h"

namespace zt {
namespace {

constexpr char kPendingMark = 1;

// Guards the peerHostName fields of all sessions; held only for copies.
plat::CriticalSection &nameLock() {
  static plat::CriticalSection lock;
  return lock;
}

bool pending(const SocketDriverData &d) {
  return d.peerHostName[0] == '\0' && d.peerHostName[1] == kPendingMark;
}

}  // namespace

void deferPeerHostName(SocketDriverData &d) {
  plat::Lock hold(nameLock());
  std::memset(d.peerHostName, 0, sizeof d.peerHostName);
  d.peerHostName[1] = kPendingMark;
}

StatusCode copyPeerHostName(SocketDriverData &d, std::int32_t size,
                            void *data) {
  char name[kPeerHostNameSize];
  std::uint32_t peer = 0;
  bool lookUp;
  {
    plat::Lock hold(nameLock());
    lookUp = pending(d);
    peer = d.peerAddress;
    std::memcpy(name, d.peerHostName, sizeof name);
  }
  if (lookUp) {
    // Outside the lock: a slow name server must not hold up other sessions.
    char found[kPeerHostNameSize];
    if (!plat::reverseLookup(peer, found, sizeof found)) found[0] = '\0';
    plat::Lock hold(nameLock());
    if (pending(d)) {
      // Zero padding also clears the mark.
      std::strncpy(d.peerHostName, found, kPeerHostNameSize - 1);
      d.peerHostName[kPeerHostNameSize - 1] = '\0';
    }
    std::memcpy(name, d.peerHostName, sizeof name);
  }
  const std::size_t need = std::strlen(name) + 1;
  if (size < 0 || static_cast<std::size_t>(size) < need) {
    return ZT_BAD_PARAMETER;
  }
  std::memcpy(data, name, need);
  return ZT_OK;
}

}  // namespace zt
