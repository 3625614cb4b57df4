#include "tools/sim/loopback.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <system_error>

namespace zt::sim {
namespace {

[[noreturn]] void throwError(int error, const char *what) {
  throw std::system_error(error, std::generic_category(), what);
}

[[noreturn]] void throwLast(const char *what) {
  throwError(net::lastError(), what);
}

}  // namespace

// A port below the system's ephemeral range: the system never hands such a
// port to another test's connect or bind(0) in the moment between this probe
// and the caller's own bind, while a just-released ephemeral port it may.
std::uint16_t unusedLoopbackPort() {
  constexpr std::uint16_t kFirst = 20000, kCount = 12000;
  static std::mt19937 pick(static_cast<unsigned>(
      std::random_device{}() ^
      std::chrono::steady_clock::now().time_since_epoch().count()));
  static std::mutex pickLock;
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::uint16_t port;
    {
      std::lock_guard<std::mutex> hold(pickLock);
      port = static_cast<std::uint16_t>(kFirst + pick() % kCount);
    }
    try {
      Fd probe = listenLoopback(port);
      return port;
    } catch (const std::system_error &) {
      // Taken by another test: try another.
    }
  }
  Fd probe = listenLoopback(0);
  return localPort(probe.get());
}

Fd listenLoopback(std::uint16_t port, int receiveBuffer) {
  Fd fd(net::openStream(true));
  if (!fd) throwLast("socket");
  // A fixed port must be reusable right after the previous instrument on it
  // stopped, while its old connections sit in TIME_WAIT.
  net::setReuseAddress(fd.get());
  net::setReceiveBuffer(fd.get(), receiveBuffer);
  if (!net::bindLoopback(fd.get(), port)) throwLast("bind");
  // The longest queue the system allows: a host that opens thousands of
  // sessions at once must not see connects wait for a retransmission.
  if (!net::listenOn(fd.get(), 0x7fffffff)) throwLast("listen");
  return fd;
}

Fd connectLoopback(std::uint16_t port, int receiveBuffer) {
  Fd fd(net::openStream(false));
  if (!fd) throwLast("socket");
  net::setReceiveBuffer(fd.get(), receiveBuffer);
  if (int error = net::connectLoopback(fd.get(), port)) {
    throwError(error, "connect");
  }
  return fd;
}

std::uint16_t localPort(NativeSocket fd) {
  std::uint16_t port = 0;
  if (!net::localPort(fd, port)) throwLast("getsockname");
  return port;
}

Fd acceptNonBlocking(NativeSocket listener) {
  Fd accepted(net::acceptPending(listener));
  if (accepted) net::setNoDelay(accepted.get(), true);
  return accepted;
}

int millisecondsUntil(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

}  // namespace zt::sim
