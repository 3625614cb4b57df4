// Fd: sole owner of one socket of the scripted instrument and its test
// client (a descriptor on POSIX, a SOCKET on Windows).
#ifndef ZTSOCK_TOOLS_SIM_FD_H
#define ZTSOCK_TOOLS_SIM_FD_H

#include <cstdint>
#include <utility>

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

// Owns one socket and closes it when it goes. Move-only, so a socket always
// has exactly one owner; whoever holds the Fd decides which thread uses it.
// kNoSocket means "owns nothing".
class Fd {
 public:
  Fd() = default;
  explicit Fd(NativeSocket fd) : fd_(fd) {}
  ~Fd() { reset(); }

  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;

  NativeSocket get() const { return fd_; }
  bool valid() const { return fd_ != kNoSocket; }
  explicit operator bool() const { return valid(); }

  // Gives the socket up without closing it.
  NativeSocket release() { return std::exchange(fd_, kNoSocket); }

  // Closes the owned socket (if any) and takes fd instead.
  void reset(NativeSocket fd = kNoSocket) {
    if (valid()) closeSocket(fd_);
    fd_ = fd;
  }

 private:
  NativeSocket fd_ = kNoSocket;
};

}  // namespace zt::sim

#endif
