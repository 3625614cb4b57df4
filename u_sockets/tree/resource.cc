#include "u_sockets/tree/resource.h"

#include <new>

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
  for (Session *session = sessionList; session != nullptr;
       session = session->next) {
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

bool Resource::reserveSessionEntry(const Session *session) {
  try {
    placeOf_.insert_or_assign(session, Place{});
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

void Resource::dropSessionEntry(const Session *session) {
  placeOf_.erase(session);
}

StatusCode Resource::addSession(Session *session) {
  Session *const oldHead = sessionList;
  try {
    // Reserved by newSession, so no memory is needed here for its sessions.
    placeOf_.insert_or_assign(session, Place{true, nullptr});
  } catch (const std::bad_alloc &) {
    ++unindexed_;
  }
  if (oldHead != nullptr) {
    const auto entry = placeOf_.find(oldHead);
    if (entry != placeOf_.end()) entry->second.previous = session;
  }
  session->next = oldHead;
  sessionList = session;
  return ZT_OK;
}

void Resource::unlinkSession(Session *session, Session *previous) {
  if (previous == nullptr) {
    sessionList = session->next;
  } else {
    previous->next = session->next;
  }
  if (session->next != nullptr) {
    const auto entry = placeOf_.find(session->next);
    if (entry != placeOf_.end()) entry->second.previous = previous;
  }
}

StatusCode Resource::delSession(Session *session) {
  const auto entry = placeOf_.find(session);
  const bool indexed = entry != placeOf_.end() && entry->second.listed;
  if (indexed) {
    Session *const previous = entry->second.previous;
    placeOf_.erase(entry);
    // The entry holds while the session is still where it says; a list
    // relinked behind the index's back is walked instead.
    if (previous == nullptr ? sessionList == session
                            : previous->next == session) {
      unlinkSession(session, previous);
      return ZT_OK;
    }
  }
  if ((indexed || unindexed_ > 0) && session != nullptr) {
    Session *previous = nullptr;
    for (Session *node = sessionList; node != nullptr; node = node->next) {
      if (node == session) {
        if (!indexed) --unindexed_;
        unlinkSession(session, previous);
        return ZT_OK;
      }
      previous = node;
    }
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
