// CmdrSession: listens on a port (the resource's secondary address) and
// accepts a peer when a read needs data; an optional termination character
// ends incoming messages and is appended to outgoing ones. Ownership and
// threads as Session.
#ifndef ZTSOCK_SESSION_CMDR_SESSION_H
#define ZTSOCK_SESSION_CMDR_SESSION_H

#include "u_sockets/session/dev_session.h"

namespace zt {

class CmdrSession : public DevSession {
 public:
  CmdrSession() = default;

  std::int32_t dump() override;
  StatusCode initObject(Object *parent) override;
  StatusCode docmd(std::uintptr_t passThrough, CallContext *context,
                   std::uint32_t command, std::int32_t size,
                   std::uintptr_t spare, void *data) override;
  StatusCode write(std::uintptr_t passThrough, CallContext *context,
                   const void *data, std::int32_t length,
                   std::uint32_t *countOut) override;
  StatusCode read(std::uint32_t flags, CallContext *context,
                  std::uint32_t termByte, void *buffer, std::uint32_t size,
                  std::uint32_t *countOut, std::uint32_t *reasonOut) override;
};

}  // namespace zt

#endif
