#include "u_sockets/session/call_deadline.h"

#include "platform/clock.h"

namespace zt {

bool deadlinePassed(std::uint32_t deadline) {
  return deadline != 0 && deadlinePassedAt(deadline, plat::tickCount());
}

std::int32_t timeLeft(std::uint32_t deadline) {
  return deadline == 0 ? -1 : timeLeftAt(deadline, plat::tickCount());
}

WaitOutcome timedWait(plat::Socket s, plat::WaitFor what,
                      std::uint32_t deadline) {
  const int r = plat::sockWait(s, what, timeLeft(deadline));
  if (r > 0) return WaitOutcome::kReady;
  if (r == 0) return WaitOutcome::kTimedOut;
  return WaitOutcome::kFailed;
}

WakeOrSocket timedWaitOrWake(plat::EventHandle wake, plat::Socket s,
                             std::uint32_t deadline, std::int32_t sliceMs) {
  std::int32_t left = timeLeft(deadline);
  if (wake == plat::kEventNotCreated || wake == plat::kEventFailed) {
    if (left < 0 || left > sliceMs) left = sliceMs;
    const int r = plat::sockWait(s, plat::WaitFor::kRead, left);
    if (r > 0) return WakeOrSocket::kReady;
    return r == 0 ? WakeOrSocket::kTimedOut : WakeOrSocket::kFailed;
  }
  switch (plat::waitEventOrSocket(wake, s, left)) {
    case plat::EventOrSocket::kEvent:
      return WakeOrSocket::kWoken;
    case plat::EventOrSocket::kSocket:
      return WakeOrSocket::kReady;
    case plat::EventOrSocket::kTimedOut:
      return WakeOrSocket::kTimedOut;
    case plat::EventOrSocket::kFailed:
      break;
  }
  return WakeOrSocket::kFailed;
}

}  // namespace zt
