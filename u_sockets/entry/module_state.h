// The module-wide state: the tree root and the one lock that serialises the
// root's creation, resource lookups, session-list changes and the handle
// registry. The lock is never held across a connect, a name lookup or any
// other wait on the network.
#ifndef ZTSOCK_ENTRY_MODULE_STATE_H
#define ZTSOCK_ENTRY_MODULE_STATE_H

#include "platform/critical_section.h"

namespace zt {

class Base;

struct ModuleState {
  plat::CriticalSection lock;
  // Created by the first open, deleted at unload; null before and after.
  Base *treeRoot ZT_GUARDED_BY(lock) = nullptr;
};

ModuleState &moduleState();

// Shuts the tree down and deletes it (with every session still listed),
// then waits for every listener thread to end. Runs at unload; a later open
// starts a new tree.
void unloadTree();

}  // namespace zt

#endif
