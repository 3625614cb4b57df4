#include "u_sockets/session/peer_host_name.h"

#include <cstring>

#include "platform/socket.h"

namespace zt {

using NameState = SocketDriverData::NameState;

void deferPeerHostName(SocketDriverData &d) {
  std::memset(d.peerHostName, 0, sizeof d.peerHostName);
  d.peerHostNameState.store(NameState::kPending, std::memory_order_release);
}

StatusCode copyPeerHostName(SocketDriverData &d, std::int32_t size,
                            void *data) {
  NameState state = d.peerHostNameState.load(std::memory_order_acquire);
  if (state == NameState::kPending &&
      d.peerHostNameState.compare_exchange_strong(state, NameState::kLooking,
                                                  std::memory_order_acquire)) {
    // No lock is held: a slow name server holds up nobody else's session.
    char found[kPeerHostNameSize];
    if (!plat::reverseLookup(d.peerAddress, found, sizeof found)) {
      found[0] = '\0';
    }
    // Zero padding, as the name was always stored.
    std::strncpy(d.peerHostName, found, kPeerHostNameSize - 1);
    d.peerHostName[kPeerHostNameSize - 1] = '\0';
    d.peerHostNameState.store(NameState::kStored, std::memory_order_release);
    d.peerHostNameState.notify_all();
  }
  // Another thread of this session is looking the name up: its answer is
  // this call's too. The wait needs no descriptor and wakes nobody else.
  for (state = d.peerHostNameState.load(std::memory_order_acquire);
       state != NameState::kStored;
       state = d.peerHostNameState.load(std::memory_order_acquire)) {
    d.peerHostNameState.wait(state, std::memory_order_acquire);
  }
  const std::size_t need = std::strlen(d.peerHostName) + 1;
  if (size < 0 || static_cast<std::size_t>(size) < need) {
    return ZT_BAD_PARAMETER;
  }
  std::memcpy(data, d.peerHostName, need);
  return ZT_OK;
}

}  // namespace zt
