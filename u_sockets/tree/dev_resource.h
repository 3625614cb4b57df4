// DevResource: the sessions of one address pair under an interface
// resource; creates DevSessions. Owned by its IntfResource.
#ifndef ZTSOCK_TREE_DEV_RESOURCE_H
#define ZTSOCK_TREE_DEV_RESOURCE_H

#include <cstdint>

#include "u_sockets/tree/resource.h"

namespace zt {

class DevResource : public Resource {
 public:
  DevResource(std::int32_t primary, std::int32_t secondary)
      : primaryAddr(primary), secondaryAddr(secondary) {}

  std::int32_t dump() override;
  // A new DevSession whose initObject has run (its events made; a listener
  // thread starts only with a control connection, at open), not yet listed;
  // null with a report when it cannot be allocated, null without one when its
  // initObject failed.
  Session *newSession() override;
  HwInterface *getHwIntf() override;
  bool matchAddr(std::int32_t primary, std::int32_t secondary) override;
  std::int32_t getLogicalUnit() override;
  std::int32_t getPrimaryAddr() override;
  std::int32_t getSecondaryAddr() override;
  std::int32_t reservedQuery() override;

  const std::int32_t
      primaryAddr;  // the instrument's TCP port; ZT_PRIMARY_COMMANDER
  const std::int32_t secondaryAddr;  // identity; a commander's listening port

 protected:
  // Runs the creation steps on a constructed session (null: allocation
  // failed, reported with failureText).
  Session *finishNewSession(Session *session, const char *failureText);
};

}  // namespace zt

#endif
