#include "u_sockets/tree/cmdr_resource.h"

#include <new>

#include "u_sockets/diag/hooks.h"
#include "u_sockets/session/cmdr_session.h"

namespace zt {

std::int32_t CmdrResource::dump() {
  debugPrint("%*s * CmdrResource is here\n", dumpLevel, "");
  dumpLevel += dumpStep;
  return DevResource::dump();
}

Session *CmdrResource::newSession() {
  return finishNewSession(new (std::nothrow) CmdrSession(),
                          "ERROR, CmdrResource::newSession, not enough memory "
                          "to create device session!\n");
}

}  // namespace zt
