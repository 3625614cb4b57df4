// What the layer knows about each descriptor's blocking mode, so that a
// switch to the mode already in force costs no system call (the driver
// switches on every read and write).
//
// One table indexed by descriptor, in the module's own static storage (so
// nothing of it outlives an unload of the module). Any thread may read or
// write it;
// entries are atomics and a read takes no lock. A descriptor the table does
// not know (created outside this layer, or beyond the table's range) reads
// kUnknown, and callers must then ask the system.
#ifndef ZTSOCK_PLATFORM_POSIX_BLOCKING_MODES_H
#define ZTSOCK_PLATFORM_POSIX_BLOCKING_MODES_H

#include <cstdint>

namespace plat::posix {

enum class BlockingMode : std::uint8_t { kUnknown, kBlocking, kNonBlocking };

BlockingMode recordedMode(int fd);
// Puts fd into the asked mode: no system call when the table says it is in
// that mode already. 0, or -1 with errno set. Switches of one descriptor are
// serialised, so that the table never disagrees with the system when two
// threads switch the same socket in opposite directions at once.
int switchMode(int fd, bool nonBlocking);
// Records mode for fd. Beyond the table's range the entry stays kUnknown,
// which only costs later switches their system call.
void recordMode(int fd, BlockingMode mode);
// Forgets fd: called before the descriptor is released, since the system
// hands the same number to the next descriptor it creates.
void forgetMode(int fd);

}  // namespace plat::posix

#endif
