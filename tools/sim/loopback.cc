#include "tools/sim/loopback.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <system_error>

namespace zt::sim {
namespace {

[[noreturn]] void throwErrno(const char *what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in loopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void setReceiveBuffer(int fd, int bytes) {
  if (bytes > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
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

std::string loopbackName() {
  sockaddr_in sa = loopbackAddress(0);
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr *>(&sa), sizeof sa, host,
                    sizeof host, nullptr, 0, NI_NAMEREQD) != 0) {
    return "";
  }
  return host;
}

Fd listenLoopback(std::uint16_t port, int receiveBuffer) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) throwErrno("socket");
  // A fixed port must be reusable right after the previous instrument on it
  // stopped, while its old connections sit in TIME_WAIT.
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setReceiveBuffer(fd.get(), receiveBuffer);
  sockaddr_in address = loopbackAddress(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&address),
             sizeof address) != 0) {
    throwErrno("bind");
  }
  // The longest queue the system allows: a host that opens thousands of
  // sessions at once must not see connects wait for a retransmission.
  if (::listen(fd.get(), SOMAXCONN) != 0) throwErrno("listen");
  return fd;
}

Fd connectLoopback(std::uint16_t port, int receiveBuffer) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throwErrno("socket");
  setReceiveBuffer(fd.get(), receiveBuffer);
  sockaddr_in address = loopbackAddress(port);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr *>(&address),
                   sizeof address);
  } while (rc != 0 && errno == EINTR);
  // An interrupted connect goes on in the background; EISCONN afterwards
  // means it got there.
  if (rc != 0 && errno != EISCONN) throwErrno("connect");
  return fd;
}

std::uint16_t localPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    throwErrno("getsockname");
  }
  return ntohs(address.sin_port);
}

Fd acceptNonBlocking(int listener) {
  int fd;
  do {
    fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  Fd accepted(fd);
  if (accepted) setNoDelay(accepted.get(), true);
  return accepted;
}

void setNoDelay(int fd, bool on) {
  int value = on ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

void setLingerZero(int fd) {
  linger value{};
  value.l_onoff = 1;
  value.l_linger = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

int millisecondsUntil(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

int pollUntil(pollfd *fds, nfds_t count, Clock::time_point deadline) {
  for (;;) {
    int rc = ::poll(fds, count, millisecondsUntil(deadline));
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

}  // namespace zt::sim
