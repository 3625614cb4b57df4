// Fd: sole owner of one socket of the scripted instrument and its test
// client (a descriptor on POSIX, a SOCKET on Windows).
#ifndef ZTSOCK_TOOLS_SIM_FD_H
#define ZTSOCK_TOOLS_SIM_FD_H

#include <cstdint>

#include "tools/sim/unique_socket.h"

namespace zt::sim {

// The system's own socket value: an int descriptor on POSIX, Winsock's
// SOCKET (an unsigned pointer-sized value) on Windows.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// Closes a socket; what each system needs (net_posix.cc, net_win32.cc).
void closeSocket(NativeSocket socket);

struct NativeSocketTraits {
  using Value = NativeSocket;
  static constexpr Value kNone = kNoSocket;
  static bool isSocket(Value s) { return s != kNoSocket; }
  static void close(Value s) { closeSocket(s); }
};

// Owns one socket and closes it when it goes. kNoSocket means "owns
// nothing".
using Fd = UniqueSocket<NativeSocketTraits>;

}  // namespace zt::sim

#endif
