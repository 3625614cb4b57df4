// The listener thread of a session with a control connection: turns the
// instrument's control notices into SRQ handler calls and device-clear
// signals, and ends the session's life once it has been shut down.
#include <cstring>

#include "platform/socket_thread.h"
#include "u_sockets/diag/hooks.h"
#include "u_sockets/diag/report.h"
#include "u_sockets/session/listener_registry.h"
#include "u_sockets/session/session.h"

namespace zt {

namespace {

constexpr int kNoticeSize = 128;

}  // namespace

void Session::setControlSocket(plat::Socket s) {
  socket_drvrdata.sockets.handControl(s);
  // Without the device-clear event no listener runs (installSrq refuses).
  if (interruptsReady.load(std::memory_order_acquire) == 0) return;
  // Counted before the start so that unload never misses a thread that is
  // just beginning. Without room for its handle at its end the thread is not
  // started: the session goes on without one, as when the start fails.
  // Where threads are dear the thread starts only once the connection first
  // has something to read (platform/socket_thread.h); until then the session
  // costs no thread of its own, and a close that comes first ends it
  // without one.
  const bool counted = listenerStarted();
  listenerThread = counted ? plat::startThreadOnReadable(
                                 s, &Session::staticIntrThread,
                                 &Session::staticIntrStartFailed, this)
                           : 0;
  if (listenerThread == 0) {
    if (counted) listenerJoined();
    interruptsReady.store(0, std::memory_order_release);
    reportError(
        "ERROR, Session::initObject, could not create interrupt thread!\n");
  }
}

void Session::staticIntrStartFailed(void *arg) {
  auto *session = static_cast<Session *>(arg);
  // As when the start fails in open: the control connection is not served,
  // installSrq refuses from now on, and the session still ends at its close.
  session->interruptsReady.store(0, std::memory_order_release);
  reportError(
      "ERROR, Session::initObject, could not create interrupt thread!\n");
}

void Session::judgeNotice(const char *text, int length) {
  if (length >= 3 && std::memcmp(text, "SRQ", 3) == 0) {
    ZtSrqHandler handler;
    std::uintptr_t data;
    {
      plat::Lock hold(srqLock);
      handler = srqHdlr;
      data = srqData;
    }
    // Called outside the lock: the handler may call back into the driver.
    if (handler != nullptr) handler(data);
  } else if (length >= 4 && std::memcmp(text, "DCL\n", 4) == 0) {
    if (plat::isLiveEvent(socket_drvrdata.hDCL))
      plat::setEvent(socket_drvrdata.hDCL);
  } else {
    trace("unrecognized control command from instrument\n");
    trace("%.*s", length, text);
  }
}

void Session::serveControl() {
  if (!plat::raiseThreadPriority()) {
    reportError(
        "WARNING:  Session::staticIntrThread, could not raise my priority!\n");
  }

  // Each reception is one notice. The wait is on the control socket alone,
  // in the receive itself: shutdown stops the socket to wake it, so an idle
  // connection costs nothing and no descriptor but its own.
  const plat::Socket control = socket_drvrdata.sockets.control();
  char notice[kNoticeSize];
  for (;;) {
    const int n = plat::sockRecvWithin(control, notice, kNoticeSize, -1);
    if (end.threadToEnd()) return;
    if (n > 0) {
      judgeNotice(notice, n);
      continue;
    }
    if (n == plat::kSocketError) {
      const std::int32_t e = plat::lastSocketError();
      if (e == plat::kSockWouldBlock) continue;  // ready, then taken away
      trace("WSA Error: %d\n", e);
    } else {
      // A wake by shutdown also reads as the end of the connection; the
      // wait below then returns at once.
      trace("error reading on control port\n");
    }
    // The instrument closed or broke the connection: nothing more will come,
    // so stop watching it and wait for shutdown alone.
    while (!end.threadToEnd()) {
      plat::waitEvent(hDyingEvent, -1);
    }
    return;
  }
}

void Session::staticIntrThread(void *arg) {
  auto *session = static_cast<Session *>(arg);
  // Nothing in serveControl allocates; should anything throw all the same,
  // it must not end the host by terminate. The thread then stops watching
  // and waits for shutdown, so that the session still ends as below.
  try {
    session->serveControl();
  } catch (...) {
    reportError(
        "ERROR, Session::staticIntrThread, Not enough memory, control "
        "connection no longer served!\n");
    while (!session->end.threadToEnd()) {
      plat::waitEvent(session->hDyingEvent, -1);
    }
  }
  session->endOnListenerThread();
}

}  // namespace zt
