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
  // Two descriptions are the same interface exactly when their keys are
  // equal, and no two children share one: the index finds what the first
  // child with sameInterface true would be.
  const InterfaceKey key(info);
  if (const auto found = byDescription_.find(key);
      found != byDescription_.end()) {
    *out = found->second;
    return ZT_OK;
  }
  // Silent on purpose: the root turns this into "no interface" (3).
  IntfResource *created = new (std::nothrow) IntfResource(info);
  if (created == nullptr) return ZT_NO_RESOURCES;
  const StatusCode status = created->initObject(this);
  if (status != ZT_OK) {
    delete created;
    return status;
  }
  try {
    byDescription_.emplace(key, created);
  } catch (const std::bad_alloc &) {
    delete created;
    return ZT_NO_RESOURCES;
  }
  addChild(created);
  created->setHwIntf(this);
  *out = created;
  return ZT_OK;
}

}  // namespace zt
