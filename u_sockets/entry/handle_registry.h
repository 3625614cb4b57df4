// The session handles the host holds right now: from the end of a
// successful open until close begins. The per-call entries accept a handle
// only when it is listed here, so a handle that was never opened, or was
// closed, is refused instead of being dereferenced.
//
// The registry is split into shards by the handle's address, each with a
// lock of its own, so that host threads calling different sessions do not
// meet on one lock: a call locks its handle's shard only for the lookup and
// its admission by the session's gate (which, done under the shard lock, is
// ordered against close's removal of the handle). The lock order is
// written once, in u_sockets/session/call_gate.h.
#ifndef ZTSOCK_ENTRY_HANDLE_REGISTRY_H
#define ZTSOCK_ENTRY_HANDLE_REGISTRY_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_set>

#include "platform/critical_section.h"
#include "u_sockets/diag/status.h"

namespace zt {

class Session;

class HandleRegistry {
 public:
  enum class Admission {
    kAdmitted,  // listed, and its gate let the call in
    kNotLive,   // not listed: never opened, or closed
    kRefused,   // listed, but the module is being unloaded
  };

  HandleRegistry() = default;
  HandleRegistry(const HandleRegistry &) = delete;
  HandleRegistry &operator=(const HandleRegistry &) = delete;

  // Lists a session that open is about to hand out. ZT_OK; ZT_BAD_SESSION
  // while the module is being unloaded; ZT_NO_RESOURCES without memory. The
  // handle is live only after ZT_OK.
  StatusCode add(Session *session);
  // The session behind handle, with a call admitted into its gate (the
  // caller leaves it with CallGate::leave), or null and why not.
  Session *admit(const void *handle, Admission *why);
  // Removes handle and returns its session, or null when it is not live.
  Session *take(const void *handle);

  // Unload: refuses later additions and moves the gate of every listed
  // session to its unloading state (which wakes the calls inside).
  void beginUnload();
  // Waits until no call is inside any listed session or the tick deadline
  // has passed. The number of calls still inside (0: all left).
  // *waited (if given) tells whether any call was still inside.
  int drainUntil(std::uint32_t deadline, bool *waited = nullptr);
  // Forgets every handle (the tree is about to go) and accepts additions
  // again.
  void endUnload();

  // Shards, each a set with a lock. A set keeps the bucket array it grew
  // until the unload: at most one per shard stays behind once its sessions
  // are closed.
  static constexpr std::size_t kShardCount = 256;

 private:
  // On a cache line of its own, so that threads on different shards do not
  // share one.
  struct alignas(64) Shard {
    plat::CriticalSection lock;
    std::unordered_set<const void *> handles ZT_GUARDED_BY(lock);
  };

  Shard &shardOf(const void *handle);

  Shard shards_[kShardCount];
  // Set by beginUnload, cleared by endUnload; read under a shard lock by add.
  std::atomic<bool> unloading_{false};
};

}  // namespace zt

#endif
