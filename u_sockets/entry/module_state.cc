#include "u_sockets/entry/module_state.h"

#include "u_sockets/session/listener_registry.h"
#include "u_sockets/tree/base.h"

namespace zt {

ModuleState::ModuleState() {
  // Nothing to join yet; this only brings the registry into existence.
  joinFinishedListeners();
}

ModuleState &moduleState() {
  // Constructed on first use; the module's unloader touches it while it is
  // itself constructed, so this state outlives the unloader's last call.
  static ModuleState state;
  return state;
}

void unloadTree() {
  ModuleState &state = moduleState();
  Base *root;
  {
    plat::Lock guard(state.lock);
    root = state.treeRoot;
    state.treeRoot = nullptr;
    // The sessions go with the tree, and so do their handles.
    state.handles.clear();
  }
  // Without the lock: deleting the tree retires the sessions still listed,
  // which waits for their listener threads, and the module lock is never
  // held across a wait for another thread.
  if (root != nullptr) {
    root->shutdown();
    delete root;
  }
  joinAllListeners();
}

}  // namespace zt
