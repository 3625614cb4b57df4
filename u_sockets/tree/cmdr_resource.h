// CmdrResource: the commander sessions listening on one port (primary
// ZT_PRIMARY_COMMANDER, secondary = the port); creates CmdrSessions. Owned by
// its IntfResource.
#ifndef ZTSOCK_TREE_CMDR_RESOURCE_H
#define ZTSOCK_TREE_CMDR_RESOURCE_H

#include "u_sockets/tree/dev_resource.h"
#include "ztsock/ztsock.h"

namespace zt {

class CmdrResource : public DevResource {
 public:
  explicit CmdrResource(std::int32_t secondary)
      : DevResource(ZT_PRIMARY_COMMANDER, secondary) {}

  std::int32_t dump() override;
  Session *newSession() override;
};

}  // namespace zt

#endif
