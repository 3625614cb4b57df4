// poll that survives signals: an interrupted wait is resumed with the time
// that is left of the caller's limit, so a signal neither ends a wait early
// nor stretches it.
#ifndef ZTSOCK_PLATFORM_POSIX_POLL_RETRY_H
#define ZTSOCK_PLATFORM_POSIX_POLL_RETRY_H

#include <poll.h>

#include <cstdint>

namespace plat::posix {

// The monotonic clock in nanoseconds.
std::int64_t monotonicNs();

// As poll(fds, count, timeoutMs), a negative limit waiting without one, but
// never failing with EINTR.
int pollRetrying(pollfd *fds, nfds_t count, std::int32_t timeoutMs);

// The same until the monotonic clock reaches deadlineNs (a deadline already
// passed only polls), to the nanosecond rather than the millisecond.
int pollRetryingUntil(pollfd *fds, nfds_t count, std::int64_t deadlineNs);

}  // namespace plat::posix

#endif
