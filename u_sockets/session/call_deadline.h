// A call's deadline, from the entry that computes it to the waits of the
// sessions that honour it. A deadline is a value of the 32-bit millisecond
// tick counter, 0 meaning none, compared as a signed 32-bit difference so
// that it survives the counter's wrap.
#ifndef ZTSOCK_SESSION_CALL_DEADLINE_H
#define ZTSOCK_SESSION_CALL_DEADLINE_H

#include <cstdint>

#include "platform/event.h"
#include "platform/socket.h"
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

// CallContext: what one call of write, read or docmd carries besides its
// arguments, namely its absolute deadline. Lives on the entry's stack for
// the call's duration; never linked into the tree.
class CallContext : public Object {
 public:
  explicit CallContext(std::uint32_t deadline) : deadline(deadline) {}

  const std::uint32_t deadline;  // tick count; 0 = no deadline
};

// Whether deadline has passed at tick now.
constexpr bool deadlinePassedAt(std::uint32_t deadline, std::uint32_t now) {
  return deadline != 0 && static_cast<std::int32_t>(deadline - now) <= 0;
}

// Milliseconds left at tick now: -1 for no deadline, else at least 0.
constexpr std::int32_t timeLeftAt(std::uint32_t deadline, std::uint32_t now) {
  if (deadline == 0) return -1;
  const auto left = static_cast<std::int32_t>(deadline - now);
  return left < 0 ? 0 : left;
}

// The same two against the tick counter now.
bool deadlinePassed(std::uint32_t deadline);
std::int32_t timeLeft(std::uint32_t deadline);

enum class WaitOutcome { kReady, kTimedOut, kFailed };

// One wait until s is ready for what, bounded by the deadline (a passed
// deadline only polls). kFailed leaves the socket error for lastSocketError.
WaitOutcome timedWait(plat::Socket s, plat::WaitFor what,
                      std::uint32_t deadline);

enum class WakeOrSocket { kWoken, kReady, kTimedOut, kFailed };

// One wait until s is readable or wake is signalled, bounded by the
// deadline; wake wins when both are. A wake of -1 or 0 (never created, or
// its creation failed) is not waited on: the wait then lasts at most
// sliceMs, so that the caller can look for a wake request itself.
WakeOrSocket timedWaitOrWake(plat::EventHandle wake, plat::Socket s,
                             std::uint32_t deadline, std::int32_t sliceMs);

}  // namespace zt

#endif
