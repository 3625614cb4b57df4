// HwInterface: a hardware interface under the root; owns the interface
// resources (its only children). Owned and deleted by the root. An index by
// description beside the child list finds an interface resource without
// comparing against each one.
#ifndef ZTSOCK_TREE_HW_INTERFACE_H
#define ZTSOCK_TREE_HW_INTERFACE_H

#include <unordered_map>

#include "u_sockets/tree/intf_resource.h"
#include "u_sockets/tree/object.h"
#include "ztsock/ztsock.h"

namespace zt {

class HwInterface : public Object {
 public:
  explicit HwInterface(std::int32_t cardNum) : cardNum(cardNum) {}

  std::int32_t dump() override;

  // The child whose description matches info, else a new one linked under
  // this node: ZT_OK with it in *out; ZT_NO_RESOURCES (null) when allocation
  // fails; the status of a failed initObject (null).
  StatusCode findIntfRsrc(const ZtInterfaceInfo *info, IntfResource **out);

  const std::int32_t cardNum;  // index under the root, from 0

 private:
  // Every child findIntfRsrc linked, by its description's identity.
  std::unordered_map<InterfaceKey, IntfResource *, InterfaceKeyHash>
      byDescription_;
};

}  // namespace zt

#endif
