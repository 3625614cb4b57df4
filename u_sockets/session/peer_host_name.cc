#include "u_sockets/session/peer_host_name.h"

#include <cstring>
#include <thread>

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
  if (state == NameState::kPending) {
    // No lock is held: a slow name server holds up nobody else.
    char found[kPeerHostNameSize];
    if (!plat::reverseLookup(d.peerAddress, found, sizeof found)) {
      found[0] = '\0';
    }
    if (d.peerHostNameState.compare_exchange_strong(
            state, NameState::kStoring, std::memory_order_acquire)) {
      // Zero padding, as the name was always stored.
      std::strncpy(d.peerHostName, found, kPeerHostNameSize - 1);
      d.peerHostName[kPeerHostNameSize - 1] = '\0';
      d.peerHostNameState.store(NameState::kStored, std::memory_order_release);
    }
  }
  while (d.peerHostNameState.load(std::memory_order_acquire) !=
         NameState::kStored) {
    std::this_thread::yield();  // another thread is copying the name in
  }
  const std::size_t need = std::strlen(d.peerHostName) + 1;
  if (size < 0 || static_cast<std::size_t>(size) < need) {
    return ZT_BAD_PARAMETER;
  }
  std::memcpy(data, d.peerHostName, need);
  return ZT_OK;
}

}  // namespace zt
