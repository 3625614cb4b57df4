#include "u_sockets/session/peer_host_name.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/socket.h"

namespace zt {

using NameState = SocketDriverData::NameState;

namespace {

// Where threads wait for another thread's lookup. One pair serves every
// session: the command is rare, and a waiter woken by another session's
// answer looks at its own state again. (An atomic's own wait is not used:
// where the C++ runtime has no futex, as on Windows, its notify can miss a
// waiter, which then waits for good.)
std::mutex gNameMutex;
std::condition_variable gNameStored;

}  // namespace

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
    {
      // Stored under the waiters' lock, so that none can miss the notify
      // between its look at the state and its wait.
      std::lock_guard<std::mutex> hold(gNameMutex);
      d.peerHostNameState.store(NameState::kStored, std::memory_order_release);
    }
    gNameStored.notify_all();
  }
  // Another thread of this session is looking the name up: its answer is
  // this call's too. The wait needs no descriptor.
  if (d.peerHostNameState.load(std::memory_order_acquire) !=
      NameState::kStored) {
    std::unique_lock<std::mutex> hold(gNameMutex);
    gNameStored.wait(hold, [&d] {
      return d.peerHostNameState.load(std::memory_order_acquire) ==
             NameState::kStored;
    });
  }
  const std::size_t need = std::strlen(d.peerHostName) + 1;
  if (size < 0 || static_cast<std::size_t>(size) < need) {
    return ZT_BAD_PARAMETER;
  }
  std::memcpy(data, d.peerHostName, need);
  return ZT_OK;
}

}  // namespace zt
