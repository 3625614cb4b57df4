#include "u_sockets/entry/handle_registry.h"

#include <unordered_set>

namespace zt {

namespace {

std::unordered_set<const void *> &handles() {
  // Never destroyed: entries may still be called while static objects of
  // the process go away.
  static auto *set = new std::unordered_set<const void *>;
  return *set;
}

}  // namespace

void registerHandle(Session *session) { handles().insert(session); }

void unregisterHandle(Session *session) { handles().erase(session); }

Session *liveSession(const void *handle) {
  auto &set = handles();
  auto it = set.find(handle);
  return it == set.end() ? nullptr
                         : static_cast<Session *>(const_cast<void *>(*it));
}

}  // namespace zt
