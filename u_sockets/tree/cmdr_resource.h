// CmdrResource: the commander sessions listening on one port (primary -2,
// secondary = the port); creates CmdrSessions. Owned by its IntfResource.
#ifndef ZTSOCK_TREE_CMDR_RESOURCE_H
#define ZTSOCK_TREE_CMDR_RESOURCE_H

#include "u_sockets/tree/dev_resource.h"

namespace zt {

class CmdrResource : public DevResource {
 public:
  explicit CmdrResource(std::int32_t secondary) : DevResource(-2, secondary) {}

  std::int32_t dump() override;
  Session *newSession() override;
};

}  // namespace zt

#endif
