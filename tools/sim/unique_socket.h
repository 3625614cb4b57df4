// UniqueSocket: sole owner of one socket, for code that is not the driver
// (the scripted instrument, its client, the tools and the test suites).
// Traits say what a socket value is, which value means "none", whether a
// value is a socket and how one is closed, so that one owner serves both
// the system's own sockets (Fd, fd.h) and those of the driver's platform
// layer (the platform suites' ScopedSocket), which are different values.
#ifndef ZTSOCK_TOOLS_SIM_UNIQUE_SOCKET_H
#define ZTSOCK_TOOLS_SIM_UNIQUE_SOCKET_H

#include <utility>

namespace zt::sim {

// Traits: `using Value = ...;`, `static constexpr Value kNone`,
// `static bool isSocket(Value)` and `static void close(Value)`.
// Move-only, so a socket always has exactly one owner; whoever holds it
// decides which thread uses it.
template <typename Traits>
class UniqueSocket {
 public:
  using Value = typename Traits::Value;

  UniqueSocket() = default;
  explicit UniqueSocket(Value s) : s_(s) {}
  ~UniqueSocket() { reset(); }

  UniqueSocket(UniqueSocket &&other) noexcept : s_(other.release()) {}
  UniqueSocket &operator=(UniqueSocket &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueSocket(const UniqueSocket &) = delete;
  UniqueSocket &operator=(const UniqueSocket &) = delete;

  Value get() const { return s_; }
  bool valid() const { return Traits::isSocket(s_); }
  explicit operator bool() const { return valid(); }

  // Gives the socket up without closing it.
  Value release() { return std::exchange(s_, Traits::kNone); }

  // Closes the owned socket (if any) and takes s instead.
  void reset(Value s = Traits::kNone) {
    if (valid()) Traits::close(s_);
    s_ = s;
  }

 private:
  Value s_ = Traits::kNone;
};

}  // namespace zt::sim

#endif
