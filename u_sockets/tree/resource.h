// Resource: what the sessions of one interface and one address share. A
// resource owns its children (tree nodes) and the sessions in its session
// list, and deletes both when it is deleted (sessions first). A session
// leaves the list at its close; from then on its listener thread owns it.
// No lock of its own: the module lock serialises every change.
#ifndef ZTSOCK_TREE_RESOURCE_H
#define ZTSOCK_TREE_RESOURCE_H

#include <cstdint>

#include "u_sockets/tree/object.h"

namespace zt {

class CallContext;
class HwInterface;
class Session;

class Resource : public Object {
 public:
  Resource() = default;

  std::int32_t dump() override;
  // Deletes the sessions still listed (first in the list first), ending each
  // one's listener thread before its memory goes; then the children.
  ~Resource() override;

  // Virtual operations after Object's, in their fixed order.
  virtual Session *newSession() = 0;
  virtual HwInterface *getHwIntf() = 0;
  virtual bool matchAddr(std::int32_t primary, std::int32_t secondary);
  virtual std::int32_t getLogicalUnit() = 0;
  virtual std::int32_t getPrimaryAddr() = 0;
  virtual std::int32_t getSecondaryAddr() = 0;
  // A query nothing in the driver asks; every resource answers 8.
  virtual std::int32_t reservedQuery() = 0;

  // Session list: the twins of the child-list operations.
  StatusCode addSession(Session *session);
  // 0, or 9 with a report when session is not listed.
  StatusCode delSession(Session *session);
  StatusCode getSession(std::int32_t n, Session **out) const;

  // Command 14 of a commander session: does nothing, answers 8.
  StatusCode handleCommand14(Session *session, std::uintptr_t passThrough,
                             CallContext *context);

  const char *const extra = "__ztsocket";  // a tag; only dump shows it
  Session *sessionList = nullptr;          // first session; linked through next
};

}  // namespace zt

#endif
