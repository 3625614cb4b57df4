// The module-wide state: the tree root, the live session handles, and the
// one module lock that serialises the root's creation, resource lookups,
// session-list changes and the bookkeeping of opens and closes. The lock is
// never held across a connect, a name lookup or any other wait on the
// network, and the calls into an open session (write, read, docmd,
// installSrq) do not take it at all: the handle registry and the session's
// gate admit them.
//
// Lock order: written once, in u_sockets/session/call_gate.h.
#ifndef ZTSOCK_ENTRY_MODULE_STATE_H
#define ZTSOCK_ENTRY_MODULE_STATE_H

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/critical_section.h"
#include "u_sockets/entry/handle_registry.h"

namespace zt {

class Base;

// How long unload waits for the host calls in progress to leave once it
// has woken them. Woken calls leave within milliseconds; the bound is for a
// call that cannot be woken (an open waiting for its connect, or a host
// callback that does not return).
constexpr std::int32_t kUnloadDrainMs = 5000;
// How long an unload that had to wait for calls lets them return out of
// the module's code before it returns itself.
constexpr std::uint32_t kLeaveGraceMs = 20;

// Constructed on first use, before the module's unloader, so it is
// destroyed after the unloader's last use of it; its constructor also
// constructs the listener registry for the same reason.
struct ModuleState {
  ModuleState();

  plat::CriticalSection lock;
  // Created by the first open, deleted at unload; null before and after.
  Base *treeRoot ZT_GUARDED_BY(lock) = nullptr;
  // Set while unload runs: opens and closes starting then are refused.
  bool unloading ZT_GUARDED_BY(lock) = false;
  // Opens and closes in progress, which unload waits for.
  int entriesInProgress ZT_GUARDED_BY(lock) = 0;
  // Notified (under drainMutex) when entriesInProgress drops to 0 during an
  // unload. A std::condition_variable with a mutex of its own rather than a
  // std::condition_variable_any on lock: the latter allocates as it is
  // constructed, at the module's load, where a failure could not be
  // answered. Lock order (call_gate.h): drainMutex before lock; endEntry
  // holds neither while it takes the other.
  std::mutex drainMutex;
  std::condition_variable entriesDrained;
  // The live session handles; locks of their own.
  HandleRegistry handles;
};

ModuleState &moduleState();

// Whether a tree exists and is not being unloaded: an entry refusing a
// handle reports it only then.
bool treeInService();

// Counts an open or a close for the unload's drain: ZT_OK, or ZT_BAD_SESSION
// when there is no tree to close in (close) or the module is being unloaded.
// Every ZT_OK is matched by one endEntry.
StatusCode beginEntry(bool needsTree);
void endEntry();

// Unload: refuses new calls, wakes the calls in progress and waits for them
// to leave (at most kUnloadDrainMs), then shuts the tree down and deletes
// it (with every session still listed), then waits for every listener
// thread to end. Runs at module unload; a later open starts a new tree.
void unloadTree();

}  // namespace zt

#endif
