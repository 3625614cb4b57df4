// Resource: what the sessions of one interface and one address share. A
// resource owns its children (tree nodes) and the sessions in its session
// list, and deletes both when it is deleted (sessions first). A session
// leaves the list at its close; from then on its listener thread owns it.
// No lock of its own: the module lock serialises every change.
//
// The session list stays a singly linked list through the sessions' next
// field (its order is what unload deletes by); beside it an index remembers
// each listed session's predecessor, so that close unlinks a session without
// walking a list that may hold thousands.
#ifndef ZTSOCK_TREE_RESOURCE_H
#define ZTSOCK_TREE_RESOURCE_H

#include <cstddef>
#include <cstdint>
#include <unordered_map>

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
  // A query nothing in the driver asks; every resource answers
  // ZT_NOT_SUPPORTED.
  virtual std::int32_t reservedQuery() = 0;

  // Session list: the twins of the child-list operations. addSession pushes
  // at the head and always answers ZT_OK; it uses the index entry newSession
  // made (a session made elsewhere that it has no memory to index is still
  // listed, and found by a walk when it leaves).
  StatusCode addSession(Session *session);
  // ZT_OK, or ZT_NO_RESOURCES with a report when session is not listed.
  // Constant time for an indexed session.
  StatusCode delSession(Session *session);
  StatusCode getSession(std::int32_t n, Session **out) const;

  // Command 14 of a commander session: does nothing, answers
  // ZT_NOT_SUPPORTED.
  StatusCode handleCommand14(Session *session, std::uintptr_t passThrough,
                             CallContext *context);

  const char *const extra = "__ztsocket";  // a tag; only dump shows it
  Session *sessionList = nullptr;          // first session; linked through next

 protected:
  // Makes the index entry of a session about to be listed, so that listing
  // it needs no memory; false when there is none for it. dropSessionEntry
  // undoes it for a session that will not be listed after all.
  bool reserveSessionEntry(const Session *session);
  void dropSessionEntry(const Session *session);

 private:
  // Unlinks session, whose predecessor is previous (null: the head), and
  // keeps the successor's index entry right.
  void unlinkSession(Session *session, Session *previous);

  struct Place {
    bool listed = false;  // false: reserved by newSession, not yet listed
    Session *previous = nullptr;  // the session before it; null: the head
  };
  // Each indexed session -> where it is in the list.
  std::unordered_map<const Session *, Place> placeOf_;
  // Listed sessions that have no index entry (their entry could not be
  // allocated); while there are any, a session not in the index is looked
  // for along the list.
  std::size_t unindexed_ = 0;
};

}  // namespace zt

#endif
