#include "u_sockets/entry/handle_registry.h"

namespace zt {

void registerHandle(Session *session) ZT_NO_THREAD_SAFETY_ANALYSIS {
  moduleState().handles.insert(session);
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
