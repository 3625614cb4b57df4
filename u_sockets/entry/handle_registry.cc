#include "u_sockets/entry/handle_registry.h"

#include <new>

namespace zt {

bool registerHandle(Session *session) ZT_NO_THREAD_SAFETY_ANALYSIS {
  try {
    moduleState().handles.insert(session);
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

void unregisterHandle(Session *session) ZT_NO_THREAD_SAFETY_ANALYSIS {
  moduleState().handles.erase(session);
}

Session *liveSession(const void *handle) ZT_NO_THREAD_SAFETY_ANALYSIS {
  auto &set = moduleState().handles;
  auto it = set.find(handle);
  return it == set.end() ? nullptr
                         : static_cast<Session *>(const_cast<void *>(*it));
}

}  // namespace zt
