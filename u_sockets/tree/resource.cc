#include "u_sockets/tree/resource.h"

#include "u_sockets/diag/hooks.h"
#include "u_sockets/diag/report.h"
#include "u_sockets/session/session.h"

namespace zt {

std::int32_t Resource::dump() {
  debugPrint("%*s * Resource is here\n", dumpLevel, "");
  dumpLevel += dumpStep;
  debugPrint("%*s - extra     = '%s'\n", dumpLevel, "", extra);
  debugPrint("%*s *** Resource is dumping its associated sessions...\n",
             dumpLevel, "");
  Session *session = nullptr;
  for (std::int32_t n = 0; getSession(n, &session), session != nullptr; ++n) {
    session->dump();
  }
  debugPrint("%*s *** Resource is DONE dumping its associated sessions...\n",
             dumpLevel, "");
  return Object::dump();
}

Resource::~Resource() {
  // Sessions still listed here were never closed (unload with open
  // sessions). Their listener threads still run and would delete or use
  // them, so each thread is ended (retire) before the session's memory goes.
  Session *session = nullptr;
  for (getSession(0, &session); session != nullptr; getSession(0, &session)) {
    delSession(session);
    session->retire();
    delete session;
  }
}

bool Resource::matchAddr(std::int32_t, std::int32_t) { return false; }

StatusCode Resource::addSession(Session *session) {
  session->next = sessionList;
  sessionList = session;
  return ZT_OK;
}

StatusCode Resource::delSession(Session *session) {
  Session *previous = nullptr;
  for (Session *node = sessionList; node != nullptr; node = node->next) {
    if (node == session) {
      if (previous == nullptr) {
        sessionList = node->next;
      } else {
        previous->next = node->next;
      }
      return ZT_OK;
    }
    previous = node;
  }
  reportError("ERROR, Resource::delSession, session not found!");
  return ZT_NO_RESOURCES;
}

StatusCode Resource::getSession(std::int32_t n, Session **out) const {
  Session *node = n < 0 ? nullptr : sessionList;
  for (std::int32_t i = 0; i < n && node != nullptr; ++i) node = node->next;
  *out = node;
  return ZT_OK;
}

StatusCode Resource::handleCommand14(Session *, std::uintptr_t, CallContext *) {
  return ZT_NOT_SUPPORTED;
}

}  // namespace zt
