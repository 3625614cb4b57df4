#include "u_sockets/entry/handle_registry.h"

#include <new>

#include "u_sockets/session/session.h"

namespace zt {

namespace {

Session *sessionOf(const void *handle) {
  return static_cast<Session *>(const_cast<void *>(handle));
}

}  // namespace

HandleRegistry::Shard &HandleRegistry::shardOf(const void *handle) {
  // Sessions are large heap blocks, so the low bits of their addresses say
  // little; a multiplicative hash spreads the rest over the shards.
  const auto bits =
      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle));
  const std::uint64_t mixed = (bits >> 4) * 0x9E3779B97F4A7C15ull;
  return shards_[mixed >> 56];  // the top 8 bits: 256 shards
}

StatusCode HandleRegistry::add(Session *session) {
  Shard &shard = shardOf(session);
  plat::Lock hold(shard.lock);
  if (unloading_.load()) return ZT_BAD_SESSION;
  try {
    shard.handles.insert(session);
  } catch (const std::bad_alloc &) {
    return ZT_NO_RESOURCES;
  }
  return ZT_OK;
}

Session *HandleRegistry::admit(const void *handle, Admission *why) {
  Shard &shard = shardOf(handle);
  plat::Lock hold(shard.lock);
  if (shard.handles.find(handle) == shard.handles.end()) {
    *why = Admission::kNotLive;
    return nullptr;
  }
  // Only a listed handle is dereferenced.
  Session *session = sessionOf(handle);
  if (!session->gate.enter()) {
    *why = Admission::kRefused;
    return nullptr;
  }
  *why = Admission::kAdmitted;
  return session;
}

Session *HandleRegistry::take(const void *handle) {
  Shard &shard = shardOf(handle);
  plat::Lock hold(shard.lock);
  return shard.handles.erase(handle) != 0 ? sessionOf(handle) : nullptr;
}

void HandleRegistry::beginUnload() {
  unloading_.store(true);
  for (Shard &shard : shards_) {
    plat::Lock hold(shard.lock);
    for (const void *handle : shard.handles) {
      Session *session = sessionOf(handle);
      session->end.moveTo(SessionEnd::Stage::kUnloading);
      session->gate.beginUnload();
    }
  }
}

int HandleRegistry::drainUntil(std::uint32_t deadline, bool *waited) {
  // The listed sessions stay alive and listed while unload runs (closes
  // and opens are refused), so a session found under a shard lock may be
  // waited on after it is released: a call leaving needs no shard lock,
  // but a call being refused does, and must not wait for this one.
  int left = 0;
  for (Shard &shard : shards_) {
    for (;;) {
      Session *busy = nullptr;
      {
        plat::Lock hold(shard.lock);
        for (const void *handle : shard.handles) {
          if (sessionOf(handle)->gate.callsInProgress() > 0) {
            busy = sessionOf(handle);
            break;
          }
        }
      }
      if (busy == nullptr) break;
      if (waited != nullptr) *waited = true;
      if (!busy->gate.drainUntil(deadline)) {
        // Past the bound: count what is left everywhere and give up.
        left = 0;
        for (Shard &s : shards_) {
          plat::Lock hold(s.lock);
          for (const void *handle : s.handles) {
            left += sessionOf(handle)->gate.callsInProgress();
          }
        }
        return left;
      }
    }
  }
  return left;
}

void HandleRegistry::endUnload() {
  for (Shard &shard : shards_) {
    plat::Lock hold(shard.lock);
    // Swapped with an empty set rather than cleared, so that the buckets
    // go too: the module may be unloaded long before the process ends.
    std::unordered_set<const void *>().swap(shard.handles);
  }
  unloading_.store(false);
}

}  // namespace zt
