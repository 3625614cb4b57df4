// What both data-transfer session kinds share: the deadline tests and the
// timed wait. A deadline is a tick count, 0 meaning none, compared as a
// signed 32-bit difference so that it survives the counter's wrap.
#ifndef ZTSOCK_SESSION_TRANSFER_H
#define ZTSOCK_SESSION_TRANSFER_H

#include <cstdint>

#include "platform/socket.h"

namespace zt {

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

bool deadlinePassed(std::uint32_t deadline);

enum class WaitOutcome { kReady, kTimedOut, kFailed };

// One wait until s is ready for what, bounded by the deadline (a passed
// deadline only polls). kFailed leaves the socket error for lastSocketError.
WaitOutcome timedWait(plat::Socket s, plat::WaitFor what,
                      std::uint32_t deadline);

}  // namespace zt

#endif
