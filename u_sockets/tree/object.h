// Object: the base of every node the driver keeps (tree nodes, sessions) and
// of the per-call context. A node owns its children, linked intrusively
// through their childNext, and deletes them when it is deleted. Who owns a
// node itself: its parent (tree nodes), its resource or listener thread
// (sessions), the calling entry's stack (CallContext). No lock: callers
// serialise changes to one node's child list.
#ifndef ZTSOCK_TREE_OBJECT_H
#define ZTSOCK_TREE_OBJECT_H

#include <cstdint>

#include "u_sockets/diag/status.h"

namespace zt {

class Object {
 public:
  Object();
  Object(const Object &) = delete;
  Object &operator=(const Object &) = delete;

  // Virtual operations in their fixed order.
  virtual std::int32_t dump();
  // Deletes the children, head first (the child added last goes first). The
  // node's own parent and childNext are not touched: its owner unlinks it.
  virtual ~Object();
  // Stores parent; does not link the node into parent's child list.
  virtual StatusCode initObject(Object *parent);
  // Calls shutdown on every child, head first; their results are ignored.
  virtual StatusCode shutdown();

  // Pushes child at the head of the list. Returns 0.
  StatusCode addChild(Object *child);
  // Unlinks child (by address). ZT_OK, or ZT_NO_RESOURCES with a report when it
  // is not in the list (also for a null child); child's own fields stay as they
  // were.
  StatusCode delChild(Object *child);
  // The child at position n from the head (0 = head), null past the end or
  // for n < 0. Returns 0.
  StatusCode getChild(std::int32_t n, Object **out) const;

  Object *childHead = nullptr;  // first child; null = none
  Object *childNext = nullptr;  // next sibling in the parent's list
  Object *parent = nullptr;     // set by initObject
  std::int32_t dumpLevel = 0;   // indentation of this node's dump lines
  std::int32_t dumpStep = 4;    // what each class's dump adds to dumpLevel
};

}  // namespace zt

#endif
