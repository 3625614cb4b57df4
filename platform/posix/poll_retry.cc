#include "platform/posix/poll_retry.h"

#include <time.h>

#include <cerrno>

namespace plat::posix {

std::int64_t monotonicNs() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int pollRetrying(pollfd *fds, nfds_t count, std::int32_t timeoutMs) {
  if (timeoutMs < 0) {
    int n;
    do {
      n = ::poll(fds, count, -1);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  const std::int64_t deadline =
      monotonicNs() + static_cast<std::int64_t>(timeoutMs) * 1000000;
  int limit = timeoutMs;
  for (;;) {
    const int n = ::poll(fds, count, limit);
    if (n >= 0 || errno != EINTR) return n;
    const std::int64_t left = deadline - monotonicNs();
    // Rounded up, so that a wait resumed just before its end still waits
    // out the rest instead of ending early; once the time is gone the last
    // round only polls.
    limit = left > 0 ? static_cast<int>((left + 999999) / 1000000) : 0;
  }
}

int pollRetryingUntil(pollfd *fds, nfds_t count, std::int64_t deadlineNs) {
  for (;;) {
    std::int64_t left = deadlineNs - monotonicNs();
    if (left < 0) left = 0;
    const timespec limit = {static_cast<time_t>(left / 1000000000),
                            static_cast<long>(left % 1000000000)};
    const int n = ::ppoll(fds, count, &limit, nullptr);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace plat::posix
