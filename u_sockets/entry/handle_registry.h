// The session handles the host holds right now: from the end of a
// successful open until close begins. The per-call entries accept a handle
// only when it is listed here, so a handle that was never opened, or was
// closed, is refused instead of being dereferenced.
#ifndef ZTSOCK_ENTRY_HANDLE_REGISTRY_H
#define ZTSOCK_ENTRY_HANDLE_REGISTRY_H

#include "u_sockets/entry/module_state.h"

namespace zt {

class Session;

// All three need the module lock held (the callers hold it through
// plat::Lock or the close's condition-variable adapter).
// false when the registry has no memory for it (the handle is then not
// live and must not be handed to the host).
bool registerHandle(Session *session);
void unregisterHandle(Session *session);
// The session behind handle, or null when it is not a live handle.
Session *liveSession(const void *handle);

}  // namespace zt

#endif
