// The module-wide state: the tree root and the one lock that serialises the
// root's creation, resource lookups, session-list changes and the handle
// registry. The lock is never held across a connect, a name lookup or any
// other wait on the network.
#ifndef ZTSOCK_ENTRY_MODULE_STATE_H
#define ZTSOCK_ENTRY_MODULE_STATE_H

#include <condition_variable>
#include <unordered_set>

#include "platform/critical_section.h"

namespace zt {

class Base;

// Constructed on first use, before the module's unloader, so it is
// destroyed after the unloader's last use of it; its constructor also
// constructs the listener registry for the same reason.
struct ModuleState {
  ModuleState();

  plat::CriticalSection lock;
  // Created by the first open, deleted at unload; null before and after.
  Base *treeRoot ZT_GUARDED_BY(lock) = nullptr;
  // The live session handles (see handle_registry.h).
  std::unordered_set<const void *> handles ZT_GUARDED_BY(lock);
  // Signalled (under lock) when a closing session's last call leaves.
  std::condition_variable_any callsDrained;
};

ModuleState &moduleState();

// Shuts the tree down and deletes it (with every session still listed),
// then waits for every listener thread to end. Runs at unload; a later open
// starts a new tree.
void unloadTree();

}  // namespace zt

#endif
