#include "u_sockets/tree/dev_resource.h"

#include <new>

#include "u_sockets/diag/hooks.h"
#include "u_sockets/diag/report.h"
#include "u_sockets/session/dev_session.h"

namespace zt {

std::int32_t DevResource::dump() {
  debugPrint("%*s * DevResource is here\n", dumpLevel, "");
  dumpLevel += dumpStep;
  debugPrint("%*s - primaryAddr   = %d\n", dumpLevel, "", primaryAddr);
  debugPrint("%*s - secondaryAddr = %d\n", dumpLevel, "", secondaryAddr);
  return Resource::dump();
}

Session *DevResource::newSession() {
  return finishNewSession(new (std::nothrow) DevSession(),
                          "ERROR, DevResource::newSession, not enough memory "
                          "to create device session!\n");
}

Session *DevResource::finishNewSession(Session *session,
                                       const char *failureText) {
  // The index entry is made before the listener thread starts, so that a
  // session is never created that open could not list.
  if (session == nullptr || !reserveSessionEntry(session)) {
    delete session;
    reportError("%s", failureText);
    return nullptr;
  }
  session->socket_drvrdata.receive.clear();
  // The session reports its own failure; its listener thread never started
  // when initObject fails, so it can go at once.
  if (session->initObject(this) != ZT_OK) {
    dropSessionEntry(session);
    delete session;
    return nullptr;
  }
  return session;
}

// The parent of a device resource is always its interface resource; the
// queries below forward to it. A resource that was never initialised has
// no parent and answers as if it had no interface.

HwInterface *DevResource::getHwIntf() {
  return parent ? static_cast<Resource *>(parent)->getHwIntf() : nullptr;
}

bool DevResource::matchAddr(std::int32_t primary, std::int32_t secondary) {
  return primary == primaryAddr && secondary == secondaryAddr;
}

std::int32_t DevResource::getLogicalUnit() {
  return parent ? static_cast<Resource *>(parent)->getLogicalUnit() : 0;
}

std::int32_t DevResource::getPrimaryAddr() { return primaryAddr; }

std::int32_t DevResource::getSecondaryAddr() { return secondaryAddr; }

std::int32_t DevResource::reservedQuery() {
  return parent ? static_cast<Resource *>(parent)->reservedQuery()
                : ZT_NOT_SUPPORTED;
}

}  // namespace zt
