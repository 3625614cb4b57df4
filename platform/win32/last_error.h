// The calling thread's last socket and system errors as this layer reports
// them. Kept apart from GetLastError / WSAGetLastError, which every later
// system call may overwrite before the driver reports a failure.
#ifndef ZTSOCK_PLATFORM_WIN32_LAST_ERROR_H
#define ZTSOCK_PLATFORM_WIN32_LAST_ERROR_H

#include <cstdint>

namespace plat::win32 {

// Records err for lastSystemError() and leaves it in GetLastError as well.
void recordSystemError(std::uint32_t err);
// Records code for lastSocketError().
void recordSocketError(std::int32_t code);
// Records WSAGetLastError() and returns kSocketError.
int failFromSystem();
// Records code and returns kSocketError.
int failWith(std::int32_t code);

}  // namespace plat::win32

#endif
