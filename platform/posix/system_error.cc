/*
 * Stores each thread's last recorded error until that same thread records another.
 */
#include "platform/posix/system_error.h"

#include <cerrno>
#include <cstdint>

#include "platform/event.h"

namespace plat {

namespace {

thread_local int tLastSystemError = 0;

}  // namespace

namespace posix {

void recordSystemError(int err) {
  tLastSystemError = err;
  errno = err;
}

}  // namespace posix

std::uint32_t lastSystemError() {
  // A thread that has recorded nothing yet gets 0.
  return static_cast<std::uint32_t>(tLastSystemError);
}

}  // namespace plat
