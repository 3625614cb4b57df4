#include "u_sockets/tree/base.h"

#include <new>

#include "u_sockets/diag/hooks.h"
#include "u_sockets/diag/report.h"
#include "u_sockets/tree/hw_interface.h"

namespace zt {

std::int32_t Base::dump() {
  dumpLevel = 0;
  debugPrint("%*s * Base is here\n", dumpLevel, "");
  dumpLevel += dumpStep;
  return Object::dump();
}

StatusCode Base::initObject(Object *newParent) {
  Object::initObject(newParent);
  std::int32_t count = 0;
  StatusCode status = countHwInterfaces(&count);
  if (status != ZT_OK) return status;
  for (std::int32_t i = 0; i < count; ++i) {
    HwInterface *hw = new (std::nothrow) HwInterface(i);
    if (hw == nullptr) {
      // The interfaces made so far stay linked; the caller deletes the root.
      reportError(
          "ERROR, Base::initObject, Not enough memory to create "
          "HwInterface!");
      return ZT_NO_RESOURCES;
    }
    status = hw->initObject(this);
    if (status != ZT_OK) {
      delete hw;
    } else {
      addChild(hw);
    }
  }
  return status;
}

StatusCode Base::findIntfRsrc(const ZtInterfaceInfo *info, IntfResource **out) {
  *out = nullptr;
  // Nothing to match or copy: refuse instead of reading through null.
  if (info == nullptr) return ZT_BAD_PARAMETER;
  Object *child = nullptr;
  for (std::int32_t n = 0; getChild(n, &child), child != nullptr; ++n) {
    if (static_cast<HwInterface *>(child)->findIntfRsrc(info, out) == ZT_OK) {
      return ZT_OK;
    }
  }
  return ZT_BAD_ADDRESS;
}

StatusCode Base::countHwInterfaces(std::int32_t *count) {
  *count = 1;
  return ZT_OK;
}

}  // namespace zt
