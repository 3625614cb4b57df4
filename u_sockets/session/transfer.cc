#include "u_sockets/session/transfer.h"

#include "platform/clock.h"

namespace zt {

bool deadlinePassed(std::uint32_t deadline) {
  return deadline != 0 && deadlinePassedAt(deadline, plat::tickCount());
}

WaitOutcome timedWait(plat::Socket s, plat::WaitFor what,
                      std::uint32_t deadline) {
  const std::int32_t left = timeLeftAt(deadline, plat::tickCount());
  const int r = plat::sockWait(s, what, left);
  if (r > 0) return WaitOutcome::kReady;
  if (r == 0) return WaitOutcome::kTimedOut;
  return WaitOutcome::kFailed;
}

}  // namespace zt
