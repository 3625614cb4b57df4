// poll that survives signals: an interrupted wait is resumed with the time
// that is left of the caller's limit, so a signal neither ends a wait early
// nor stretches it.
#ifndef ZTSOCK_PLATFORM_POSIX_POLL_RETRY_H
#define ZTSOCK_PLATFORM_POSIX_POLL_RETRY_H

#include <poll.h>

#include <cstdint>

namespace plat::posix {

// As poll(fds, count, timeoutMs), a negative limit waiting without one, but
// never failing with EINTR.
int pollRetrying(pollfd *fds, nfds_t count, std::int32_t timeoutMs);

}  // namespace plat::posix

#endif
