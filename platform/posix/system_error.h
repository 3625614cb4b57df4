// The calling thread's last system error as lastSystemError() reports it.
// Kept apart from errno because errno is overwritten by whatever runs
// between a failure and the driver's report of it.
#ifndef ZTSOCK_PLATFORM_POSIX_SYSTEM_ERROR_H
#define ZTSOCK_PLATFORM_POSIX_SYSTEM_ERROR_H

namespace plat::posix {

// Records err for lastSystemError() and leaves it in errno as well.
void recordSystemError(int err);

}  // namespace plat::posix

#endif
