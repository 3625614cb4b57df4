// Base: the tree root, one per loaded module. Owned by the module (created by
// the first open, deleted at unload); reached only under the module lock.
#ifndef ZTSOCK_TREE_BASE_H
#define ZTSOCK_TREE_BASE_H

#include "u_sockets/tree/object.h"
#include "ztsock/ztsock.h"

namespace zt {

class IntfResource;

class Base : public Object {
 public:
  Base() = default;

  std::int32_t dump() override;
  // Stores parent and creates the hardware interfaces (one) under the root.
  StatusCode initObject(Object *parent) override;

  // The interface resource matching info, created when none does: ZT_OK
  // with it in *out, or ZT_BAD_ADDRESS when no hardware interface yields
  // one.
  StatusCode findIntfRsrc(const ZtInterfaceInfo *info, IntfResource **out);

  // How many hardware interfaces there are (*count), status 0.
  StatusCode countHwInterfaces(std::int32_t *count);
};

}  // namespace zt

#endif
