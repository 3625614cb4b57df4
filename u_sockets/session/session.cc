#include "u_sockets/session/session.h"

#include "u_sockets/diag/hooks.h"
#include "u_sockets/diag/report.h"
#include "u_sockets/diag/socket_error_map.h"
#include "u_sockets/tree/resource.h"

namespace zt {

Session::Session() = default;

Session::~Session() {
  if (plat::isLiveEvent(socket_drvrdata.hDCL)) {
    plat::closeEvent(socket_drvrdata.hDCL);
  }
  if (plat::isLiveEvent(hDyingEvent)) plat::closeEvent(hDyingEvent);
}

Resource *Session::resource() const { return static_cast<Resource *>(parent); }

StatusCode Session::initObject(Object *p) {
  parent = p;
  hDyingEvent = plat::createEvent();
  if (hDyingEvent == plat::kEventFailed) {
    reportError(
        "ERROR, Session::initObject, could not create event, error = 0x%x\n",
        plat::lastSystemError());
    return ZT_NO_RESOURCES;
  }
  socket_drvrdata.hDCL = plat::createEvent();
  if (socket_drvrdata.hDCL == plat::kEventFailed) {
    reportError(
        "ERROR, Session::initObject, could not create DCL event, error = %d\n",
        static_cast<int>(plat::lastSystemError()));
    return ZT_OK;
  }
  // The listener thread is started with the control connection, if one is
  // set up (setControlSocket).
  interruptsReady.store(1, std::memory_order_release);
  return ZT_OK;
}

StatusCode Session::installSrq(ZtSrqHandler handler,
                               std::uintptr_t handlerData) {
  if (interruptsReady.load(std::memory_order_acquire) == 0) {
    reportError(
        "ERROR, Session::installSrq, interrupt initialization failed, SRQ "
        "handler disabled!\n");
    return ZT_NO_RESOURCES;
  }
  plat::Lock hold(srqLock);
  srqHdlr = handler;
  srqData = handlerData;
  return ZT_OK;
}

StatusCode Session::handleSocketError(std::int32_t code) {
  switch (code) {
    case plat::kSockConnAborted:
    case plat::kSockConnReset:
    case plat::kSockNotConnected:
    case plat::kSockShutdown:
      stickyError = code;
      // The connection is over: release the descriptor now rather than
      // leaving it for nobody to close.
      gate.dropDataSocket();
      return mapSocketError(code, true);
    case 0:
      return mapSocketError(stickyError, true);
    default:
      // A failed option call passes -1: translate the socket's own error.
      if (code == plat::kSocketError) code = plat::lastSocketError();
      return mapSocketError(code, true);
  }
}

StatusCode Session::write(std::uintptr_t, CallContext *, const void *,
                          std::int32_t, std::uint32_t *countOut) {
  *countOut = 0;
  reportError(
      "ERROR, Session::write, write not allowed on anything but "
      "Message-based devices!\n");
  return ZT_NOT_SUPPORTED;
}

StatusCode Session::read(std::uint32_t, CallContext *, std::uint32_t, void *,
                         std::uint32_t, std::uint32_t *countOut,
                         std::uint32_t *reasonOut) {
  *countOut = 0;
  *reasonOut = 0;
  reportError(
      "ERROR, Session::read, read not allowed on anything but Message-based "
      "devices!\n");
  return ZT_NOT_SUPPORTED;
}

std::int32_t Session::dump() {
  debugPrint("%*s * Session is here\n", dumpLevel, "");
  dumpLevel += dumpStep;
  {
    plat::Lock hold(srqLock);
    debugPrint(
        "%*s - srqHdlr        = 0x%x\n", dumpLevel, "",
        static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(srqHdlr)));
    debugPrint("%*s - srqData        = 0x%x\n", dumpLevel, "",
               static_cast<unsigned>(srqData));
  }
  debugPrint("%*s - intrHdlr       = 0x%x\n", dumpLevel, "",
             static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(intrHdlr)));
  debugPrint("%*s - intrData       = 0x%x\n", dumpLevel, "",
             static_cast<unsigned>(intrData));
  for (int i = 0; i < 33; ++i) {
    debugPrint("%*s - intrEvents[%d] = 0x%x\n", dumpLevel, "", i,
               intrEvents[i]);
  }
  debugPrint("%*s - socket_drvrdata.hDCL  = 0x%x\n", dumpLevel, "",
             static_cast<unsigned>(socket_drvrdata.hDCL));
  debugPrint("%*s - hDyingEvent    = 0x%x\n", dumpLevel, "",
             static_cast<unsigned>(hDyingEvent));
  return Object::dump();
}

}  // namespace zt
