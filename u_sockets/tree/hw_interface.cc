#include "u_sockets/tree/hw_interface.h"

#include <new>

#include "u_sockets/diag/hooks.h"
#include "u_sockets/tree/intf_resource.h"

namespace zt {

std::int32_t HwInterface::dump() {
  dumpLevel = 0;
  debugPrint("%*s * HwInterface is here\n", dumpLevel, "");
  dumpLevel += dumpStep;
  debugPrint("%*s - cardNum   = %d\n", dumpLevel, "", cardNum);
  return Object::dump();
}

StatusCode HwInterface::findIntfRsrc(const ZtInterfaceInfo *info,
                                     IntfResource **out) {
  *out = nullptr;
  if (info == nullptr) return ZT_BAD_PARAMETER;
  // Every child of a hardware interface is an interface resource.
  Object *child = nullptr;
  for (std::int32_t n = 0; getChild(n, &child), child != nullptr; ++n) {
    IntfResource *existing = static_cast<IntfResource *>(child);
    if (existing->sameInterface(info)) {
      *out = existing;
      return ZT_OK;
    }
  }
  // Silent on purpose: the root turns this into "no interface" (3).
  IntfResource *created = new (std::nothrow) IntfResource(info);
  if (created == nullptr) return ZT_NO_RESOURCES;
  const StatusCode status = created->initObject(this);
  if (status != ZT_OK) {
    delete created;
    return status;
  }
  addChild(created);
  created->setHwIntf(this);
  *out = created;
  return ZT_OK;
}

}  // namespace zt
