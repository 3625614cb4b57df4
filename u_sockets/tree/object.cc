#include "u_sockets/tree/object.h"

#include "u_sockets/diag/hooks.h"
#include "u_sockets/diag/report.h"

namespace zt {
namespace {

// Dump lines show addresses as one 32-bit word, the width the dumps were laid
// out for; the hook discards them anyway.
unsigned dumpWord(const void *p) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p));
}

}  // namespace

Object::Object() = default;

Object::~Object() {
  // Head first, so the child added last goes first; each child's own
  // destructor takes its children with it.
  Object *child = nullptr;
  for (getChild(0, &child); child != nullptr; getChild(0, &child)) {
    delChild(child);
    delete child;
  }
}

std::int32_t Object::dump() {
  debugPrint("%*s * Object is here\n", dumpLevel, "");
  dumpLevel += dumpStep;
  debugPrint("%*s - parent = 0x%x\n", dumpLevel, "", dumpWord(parent));
  debugPrint("%*s - dumpLevel = 0x%x\n", dumpLevel, "",
             static_cast<unsigned>(dumpLevel));
  debugPrint("%*s - childHead = 0x%x\n", dumpLevel, "", dumpWord(childHead));
  debugPrint("%*s - childNext = 0x%x\n", dumpLevel, "", dumpWord(childNext));
  // Straight along the links: counting positions from the head each time
  // would cost the square of the number of children.
  for (Object *child = childHead; child != nullptr; child = child->childNext) {
    child->dump();
  }
  return 0;
}

StatusCode Object::initObject(Object *newParent) {
  parent = newParent;
  return ZT_OK;
}

StatusCode Object::shutdown() {
  // A child's failure must not keep its siblings from shutting down. Head
  // first along the links, in the order of the positions 0, 1, 2, ..., without
  // walking from the head for each one (an interface resource may have
  // thousands of children at unload).
  for (Object *child = childHead; child != nullptr; child = child->childNext) {
    child->shutdown();
  }
  return ZT_OK;
}

StatusCode Object::addChild(Object *child) {
  child->childNext = childHead;
  childHead = child;
  return ZT_OK;
}

StatusCode Object::delChild(Object *child) {
  Object *previous = nullptr;
  for (Object *node = childHead; node != nullptr; node = node->childNext) {
    if (node == child) {
      if (previous == nullptr) {
        childHead = node->childNext;
      } else {
        previous->childNext = node->childNext;
      }
      return ZT_OK;
    }
    previous = node;
  }
  reportError("ERROR, Object::delChild, child not found!");
  return ZT_NO_RESOURCES;
}

StatusCode Object::getChild(std::int32_t n, Object **out) const {
  Object *node = n < 0 ? nullptr : childHead;
  for (std::int32_t i = 0; i < n && node != nullptr; ++i)
    node = node->childNext;
  *out = node;
  return ZT_OK;
}

}  // namespace zt
