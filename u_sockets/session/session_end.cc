#include "u_sockets/session/session_end.h"

#include <cassert>

#include "u_sockets/session/listener_registry.h"
#include "u_sockets/session/session.h"
#include "u_sockets/tree/resource.h"

namespace zt {

bool SessionEnd::allowed(Stage from, Stage next) {
  switch (next) {
    case Stage::kMade:
      return false;
    case Stage::kListed:
      return from == Stage::kMade;
    case Stage::kConnected:
      return from == Stage::kListed;
    case Stage::kLive:
      return from == Stage::kConnected;
    case Stage::kClosing:
    case Stage::kUnloading:
      return from == Stage::kLive;
    case Stage::kDisposed:
      return from == Stage::kListed || from == Stage::kConnected ||
             from == Stage::kClosing;
    case Stage::kShutDown:
      return from == Stage::kDisposed;
    case Stage::kRetired:
      return from == Stage::kMade || from == Stage::kListed ||
             from == Stage::kConnected || from == Stage::kLive ||
             from == Stage::kClosing || from == Stage::kUnloading;
  }
  return false;
}

void SessionEnd::moveTo(Stage next) {
  const Stage from = stage_.exchange(next, std::memory_order_acq_rel);
  // Only locals from here on: past kShutDown the session may be gone.
  assert(allowed(from, next) && "a session's end moved out of order");
  static_cast<void>(from);
}

void Session::wakeListener() {
  if (plat::isLiveEvent(hDyingEvent)) plat::setEvent(hDyingEvent);
  // Still open: the thread releases it only after it has seen the stage
  // move, which the caller makes after this.
  if (listenerThread != 0)
    plat::sockShutdown(socket_drvrdata.sockets.control());
}

StatusCode Session::shutdown() {
  Object::shutdown();
  // The wake first, the stage last: once the listener thread can see the
  // stage it may delete the session (and close the event) at any moment,
  // so nothing of the session is touched after the move.
  wakeListener();
  end.moveTo(SessionEnd::Stage::kShutDown);
  return ZT_OK;
}

void Session::retire() {
  if (listenerThread != 0) {
    wakeListener();
    end.moveTo(SessionEnd::Stage::kRetired);
    plat::joinThread(listenerThread);
    listenerThread = 0;
    listenerJoined();
  } else {
    end.moveTo(SessionEnd::Stage::kRetired);
  }
  auto &sockets = socket_drvrdata.sockets;
  sockets.closeControl();
  sockets.closeData();
  sockets.closeListening();
}

void Session::endOnListenerThread() {
  // The thread is the only user of the control socket once a session is
  // ending, so it releases it: no other thread can be handed the same
  // descriptor while this one still waits on it.
  socket_drvrdata.sockets.closeControl();
  if (end.stage() == SessionEnd::Stage::kRetired) return;
  const plat::ThreadHandle self = listenerThread;
  delete this;
  listenerFinished(self);
}

void disposeSession(Session *session, plat::CriticalSection &treeLock) {
  auto &sockets = session->socket_drvrdata.sockets;
  // A running listener thread closes the control socket itself on its way
  // out, so that it never waits on a descriptor that was already released.
  const bool threadDeletes = session->listenerThread != 0;
  if (!threadDeletes) sockets.closeControl();
  sockets.closeData();
  sockets.closeListening();
  {
    plat::Lock hold(treeLock);
    session->resource()->delSession(session);
  }
  session->end.moveTo(SessionEnd::Stage::kDisposed);
  session->shutdown();
  // From here on the listener thread owns the session, unless it never ran.
  if (!threadDeletes) delete session;
}

void joinFinishedSessionThreads() { joinFinishedListeners(); }

}  // namespace zt
