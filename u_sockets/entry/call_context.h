// CallContext: what one call of write, read or docmd carries besides its
// arguments, namely its absolute deadline. Lives on the entry's stack for
// the call's duration; never linked into the tree.
#ifndef ZTSOCK_ENTRY_CALL_CONTEXT_H
#define ZTSOCK_ENTRY_CALL_CONTEXT_H

#include <cstdint>

#include "u_sockets/tree/object.h"

namespace zt {

// The deadline for a call that starts at tick now with the host's timeout:
// 0 (no limit) for timeout 0, else now + timeout + 15 modulo 2^32, with 1 in
// place of a sum that wraps to exactly 0 (0 keeps meaning "no limit").
constexpr std::uint32_t deadlineFor(std::uint32_t timeout, std::uint32_t now) {
  if (timeout == 0) return 0;
  std::uint32_t deadline = now + timeout + 15u;
  return deadline == 0 ? 1u : deadline;
}

class CallContext : public Object {
 public:
  explicit CallContext(std::uint32_t deadline) : deadline(deadline) {}

  const std::uint32_t deadline;  // tick count; 0 = no deadline
};

}  // namespace zt

#endif
