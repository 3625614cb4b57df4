// The rule that ties handle values to descriptors: a live socket or event is
// never the value 0, which the driver reads as "none", and a value that can
// never be a descriptor is refused before it reaches a system call (so that
// "no socket" can never touch standard input).
#ifndef ZTSOCK_PLATFORM_POSIX_DESCRIPTOR_VALUE_H
#define ZTSOCK_PLATFORM_POSIX_DESCRIPTOR_VALUE_H

#include <cstdint>

namespace plat::posix {

// fd itself, or when fd is 0 a close-on-exec copy of it above 0 (0 is closed
// again). -1 with errno set when the copy failed; fd is closed then.
int keepOffZero(int fd);

// The descriptor a handle value names: true with *fd set when value is above
// 0 and within the range of descriptors; false otherwise.
bool descriptorOf(std::uintptr_t value, int *fd);

}  // namespace plat::posix

#endif
