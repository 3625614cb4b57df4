// Fd: sole owner of one POSIX descriptor of the scripted instrument and its
// test client.
#ifndef ZTSOCK_TOOLS_SIM_FD_H
#define ZTSOCK_TOOLS_SIM_FD_H

#include <unistd.h>

#include <utility>

namespace zt::sim {

// Owns one descriptor and closes it when it goes. Move-only, so a descriptor
// always has exactly one owner; whoever holds the Fd decides which thread
// uses it. -1 means "owns nothing".
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }

  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

  // Closes the owned descriptor (if any) and takes fd instead. close() is
  // not retried on EINTR: on Linux the descriptor is gone either way.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace zt::sim

#endif
