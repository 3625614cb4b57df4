#include "u_sockets/entry/module_state.h"

#include "platform/clock.h"
#include "platform/socket_thread.h"
#include "platform/thread.h"
#include "u_sockets/diag/report.h"
#include "u_sockets/session/call_deadline.h"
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

bool treeInService() {
  ModuleState &ms = moduleState();
  plat::Lock hold(ms.lock);
  return ms.treeRoot != nullptr && !ms.unloading;
}

StatusCode beginEntry(bool needsTree) {
  ModuleState &ms = moduleState();
  plat::Lock hold(ms.lock);
  if (ms.unloading || (needsTree && ms.treeRoot == nullptr)) {
    return ZT_BAD_SESSION;
  }
  ++ms.entriesInProgress;
  return ZT_OK;
}

void endEntry() {
  ModuleState &ms = moduleState();
  bool drained;
  {
    plat::Lock hold(ms.lock);
    drained = --ms.entriesInProgress == 0 && ms.unloading;
  }
  if (drained) {
    // Taken before notifying, so that a drain between its look at the count
    // and its wait cannot miss the notification.
    std::lock_guard<std::mutex> hold(ms.drainMutex);
    ms.entriesDrained.notify_all();
  }
}

namespace {

// Waits for the opens and closes in progress until the tick deadline.
// Their number still in progress; *waited tells whether there were any.
int entriesInProgress(ModuleState &ms) {
  plat::Lock hold(ms.lock);
  return ms.entriesInProgress;
}

int drainEntries(std::uint32_t deadline, bool *waited) {
  ModuleState &ms = moduleState();
  std::unique_lock<std::mutex> hold(ms.drainMutex);
  int inProgress = entriesInProgress(ms);
  if (inProgress > 0) *waited = true;
  while (inProgress > 0) {
    const std::int32_t left = timeLeft(deadline);
    if (left <= 0) break;
    ms.entriesDrained.wait_for(hold, std::chrono::milliseconds(left));
    inProgress = entriesInProgress(ms);
  }
  return inProgress;
}

}  // namespace

void unloadTree() {
  ModuleState &ms = moduleState();
  {
    plat::Lock hold(ms.lock);
    ms.unloading = true;
  }
  // No thread may start from here on that the loader lock would hold back.
  plat::stopLateStarts();
  // Every call in progress is asked to leave, as close asks a session's
  // calls; with none in progress this costs one look at each session.
  ms.handles.beginUnload();
  const std::uint32_t deadline = deadlineFor(kUnloadDrainMs, plat::tickCount());
  bool waited = false;
  const int left = drainEntries(deadline, &waited) +
                   ms.handles.drainUntil(deadline, &waited);
  if (left > 0) {
    reportError(
        "WARNING: module unload, %d host calls did not leave within %d ms\n",
        left, static_cast<int>(kUnloadDrainMs));
  }
  Base *root;
  {
    plat::Lock hold(ms.lock);
    root = ms.treeRoot;
    ms.treeRoot = nullptr;
  }
  // The sessions go with the tree, and so do their handles.
  ms.handles.endUnload();
  // Without the lock: deleting the tree retires the sessions still listed,
  // which waits for their listener threads, and the module lock is never
  // held across a wait for another thread.
  if (root != nullptr) {
    root->shutdown();
    delete root;
  }
  joinAllListeners();
  // Every listener is joined, so the platform's watchers watch nothing now.
  plat::endSocketWatches();
  if (waited) {
    // A call that let the drain go still runs a few instructions of this
    // module on its way out (the unlock that woke the drain, the returns),
    // and nothing can tell when they are done: the host unmaps the module
    // right after this returns, so those threads get a moment first.
    plat::sleepMs(kLeaveGraceMs);
  }
  plat::Lock hold(ms.lock);
  ms.unloading = false;
}

}  // namespace zt
