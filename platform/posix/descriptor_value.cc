#include "platform/posix/descriptor_value.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace plat::posix {

int keepOffZero(int fd) {
  if (fd != 0) return fd;
  const int moved = ::fcntl(0, F_DUPFD_CLOEXEC, 1);
  const int err = errno;
  ::close(0);
  errno = err;
  return moved;
}

bool descriptorOf(std::uintptr_t value, int *fd) {
  if (value == 0 || value > static_cast<std::uintptr_t>(INT_MAX)) return false;
  *fd = static_cast<int>(value);
  return true;
}

}  // namespace plat::posix
