#include "u_sockets/entry/session_gate.h"

#include <condition_variable>

#include "u_sockets/diag/report.h"
#include "u_sockets/entry/handle_registry.h"
#include "u_sockets/entry/module_state.h"
#include "u_sockets/session/session.h"
#include "u_sockets/tree/resource.h"

namespace zt {

namespace {

// Lets a condition variable wait on the module lock.
struct ModuleLockAdapter {
  void lock() ZT_NO_THREAD_SAFETY_ANALYSIS { moduleState().lock.enter(); }
  void unlock() ZT_NO_THREAD_SAFETY_ANALYSIS { moduleState().lock.leave(); }
};

}  // namespace

AdmittedCall::AdmittedCall(void *handle, const char *invalidText) {
  auto &ms = moduleState();
  {
    plat::Lock hold(ms.lock);
    if (ms.treeRoot == nullptr) {
      status_ = ZT_BAD_SESSION;
      return;
    }
    Session *s = liveSession(handle);
    if (s != nullptr && !s->closing) {
      ++s->callsInProgress;
      session_ = s;
      return;
    }
  }
  // Reported outside the lock: the host's callback may call back in.
  reportError("%s", invalidText);
  status_ = ZT_BAD_SESSION;
}

AdmittedCall::~AdmittedCall() {
  if (session_ == nullptr) return;
  auto &ms = moduleState();
  plat::Lock hold(ms.lock);
  if (--session_->callsInProgress == 0) {
    session_->closeDeferredSockets();
    if (session_->closing) moduleState().callsDrained.notify_all();
  }
}

void disposeSession(Session *session) {
  auto &d = session->socket_drvrdata;
  // A running listener thread closes the control socket itself on its way
  // out, so that it never waits on a descriptor that was already released.
  if (session->interruptsReady == 0)
    plat::sockClose(d.controlSocket.exchange(0));
  plat::sockClose(d.dataSocket.exchange(plat::kNoSocket));
  plat::sockClose(d.listenSocket.exchange(plat::kNoSocket));
  {
    plat::Lock hold(moduleState().lock);
    session->resource()->delSession(session);
  }
  const bool threadDeletes = session->interruptsReady != 0;
  session->shutdown();
  // From here on the listener thread owns the session, unless it never ran.
  if (!threadDeletes) delete session;
}

// The analysis cannot see the module lock held through the adapter.
StatusCode closeSession(void *handle) ZT_NO_THREAD_SAFETY_ANALYSIS {
  auto &ms = moduleState();
  Session *s = nullptr;
  {
    ModuleLockAdapter adapter;
    std::unique_lock<ModuleLockAdapter> hold(adapter);
    if (ms.treeRoot == nullptr) return ZT_BAD_SESSION;
    s = liveSession(handle);
    if (s != nullptr && !s->closing) {
      s->closing = true;
      unregisterHandle(s);
      if (s->callsInProgress > 0) {
        s->wakeCalls();
        moduleState().callsDrained.wait(
            hold, [s] { return s->callsInProgress == 0; });
      }
    } else {
      s = nullptr;
    }
  }
  if (s == nullptr) {
    reportError("ERROR, ztsocketsocket_close, Invalid Session!");
    return ZT_BAD_SESSION;
  }
  s->installSrq(nullptr, 0);
  disposeSession(s);
  return ZT_OK;
}

}  // namespace zt
