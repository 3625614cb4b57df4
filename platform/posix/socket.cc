// Stream sockets over the BSD socket calls. Each failure turns errno into a
// socket error number right where it happens (socket_errors.cc) and leaves
// it in the calling thread's last socket error.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/blocking_modes.h"
#include "platform/posix/descriptor_value.h"
#include "platform/posix/poll_retry.h"
#include "platform/posix/read_spin.h"
#include "platform/shared/fault_state.h"
#include "platform/shared/socket_front.h"
#include "platform/socket_errors.h"

namespace plat {

namespace {

thread_local std::int32_t tLastSocketError = 0;

int failWith(std::int32_t code) {
  tLastSocketError = code;
  return kSocketError;
}

int failFromErrno() { return failWith(socketErrorFromErrno(errno)); }

// The descriptor of s; kNoSocket and values no descriptor can have fail as
// "not a socket" without reaching the system (0 would be standard input).
bool fdOf(Socket s, int *fd) {
  if (posix::descriptorOf(s, fd)) return true;
  failWith(kSockNotSocket);
  return false;
}

// A descriptor fresh from socket() or accept(): off 0, known as blocking.
Socket adopt(int fd) {
  fd = posix::keepOffZero(fd);
  if (fd < 0) {
    failFromErrno();
    return kInvalidSocket;
  }
  posix::recordMode(fd, posix::BlockingMode::kBlocking);
  posix::startReadSpin(fd);
  return static_cast<Socket>(fd);
}

}  // namespace

std::int32_t sockStartup(std::uint16_t version) {
  // Nothing to start on POSIX; only a request for no version at all is
  // refused, as the original library does.
  if (const std::int32_t injected = fault::startupError(); injected != 0) {
    return injected;
  }
  return version == 0 ? kSockVersionNotSupported : kSockOk;
}

std::int32_t lastSocketError() { return tLastSocketError; }

void setLastSocketError(std::int32_t code) { tLastSocketError = code; }

Socket sockStream() {
  if (fault::socketCreationShallFail()) {
    tLastSocketError = kSockTooManyOpen;
    return kInvalidSocket;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    failFromErrno();
    return kInvalidSocket;
  }
  return adopt(fd);
}

namespace {

// The outcome of a connect that is under way on fd: waits until the socket
// turns writable (at most timeoutMs, negative: without limit) and takes the
// result from SO_ERROR.
int finishConnect(int fd, std::int32_t timeoutMs) {
  pollfd p = {fd, POLLOUT, 0};
  const int n = posix::pollRetrying(&p, 1, timeoutMs);
  if (n < 0) return failFromErrno();
  if (n == 0) return failWith(kSockTimedOut);
  if (p.revents & POLLNVAL) return failWith(kSockBadHandle);
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
    return failFromErrno();
  }
  return err == 0 ? 0 : failWith(socketErrorFromErrno(err));
}

}  // namespace

int sockConnect(Socket s, std::uint32_t addr, std::uint16_t port,
                std::int32_t timeoutMs) {
  int fd;
  if (!fdOf(s, &fd)) return kSocketError;
  const sockaddr_in sa = front::ipv4(addr, port);
  const auto *to = reinterpret_cast<const sockaddr *>(&sa);
  if (timeoutMs <= 0) {
    if (::connect(fd, to, sizeof sa) == 0) return 0;
    if (errno != EINTR) return failFromErrno();
    // An interrupted connect is not undone: the handshake goes on without
    // us, and calling connect again would only answer "already in
    // progress". Its outcome is known once the socket turns writable.
    return finishConnect(fd, -1);
  }
  // A bound of our own: start the connect without blocking and wait for
  // its outcome at most timeoutMs.
  if (posix::switchMode(fd, true) < 0) return failFromErrno();
  if (::connect(fd, to, sizeof sa) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return failFromErrno();
    if (finishConnect(fd, timeoutMs) != 0) return kSocketError;
  }
  if (posix::switchMode(fd, false) < 0) return failFromErrno();
  return 0;
}

int sockBind(Socket s, std::uint32_t addr, std::uint16_t port) {
  int fd;
  if (!fdOf(s, &fd)) return kSocketError;
  const sockaddr_in sa = front::ipv4(addr, port);
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) < 0) {
    return failFromErrno();
  }
  return 0;
}

int sockListen(Socket s, int backlog) {
  int fd;
  if (!fdOf(s, &fd)) return kSocketError;
  if (const std::int32_t injected = fault::listenError(); injected != 0) {
    tLastSocketError = injected;
    return kSocketError;
  }
  if (::listen(fd, backlog) < 0) return failFromErrno();
  return 0;
}

Socket sockAccept(Socket s) {
  int fd;
  if (!fdOf(s, &fd)) return kInvalidSocket;
  int client;
  do {
    // Linux never passes the listener's O_NONBLOCK on: the new socket is
    // blocking, as recorded by adopt.
    client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (client < 0 && errno == EINTR);
  if (client < 0) {
    failFromErrno();
    return kInvalidSocket;
  }
  return adopt(client);
}

int sockSend(Socket s, const void *data, int len, int flags) {
  int fd;
  if (!fdOf(s, &fd)) return kSocketError;
  if (len < 0) return failWith(kSockInvalid);
  const int sysFlags = MSG_NOSIGNAL | ((flags & kSendMore) ? MSG_MORE : 0);
  ssize_t n;
  do {
    n = ::send(fd, data, static_cast<size_t>(len), sysFlags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failFromErrno();
  return static_cast<int>(n);
}

int sockSend2(Socket s, const void *a, int alen, const void *b, int blen) {
  int fd;
  if (!fdOf(s, &fd)) return kSocketError;
  if (alen < 0 || blen < 0) return failWith(kSockInvalid);
  iovec pieces[2] = {{const_cast<void *>(a), static_cast<size_t>(alen)},
                     {const_cast<void *>(b), static_cast<size_t>(blen)}};
  msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  msg.msg_iov = pieces;
  msg.msg_iovlen = 2;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failFromErrno();
  // The system caps one send below 2^31, so the count fits.
  return static_cast<int>(n);
}

int sockRecv(Socket s, void *buffer, int len) {
  int fd;
  if (!fdOf(s, &fd)) return kSocketError;
  if (len < 0) return failWith(kSockInvalid);
  ssize_t n;
  do {
    n = ::recv(fd, buffer, static_cast<size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return failFromErrno();
  return static_cast<int>(n);
}

int sockWait(Socket s, WaitFor what, std::int32_t timeoutMs) {
  int fd;
  if (!fdOf(s, &fd)) return kSocketError;
  // poll, not select: no limit on descriptor values.
  pollfd p = {fd, static_cast<short>(what == WaitFor::kRead ? POLLIN : POLLOUT),
              0};
  const int n = what == WaitFor::kRead && timeoutMs != 0
                    ? posix::waitReadable(&p, timeoutMs)
                    : posix::pollRetrying(&p, 1, timeoutMs);
  if (n < 0) return failFromErrno();
  if (n == 0) return 0;
  if (p.revents & POLLNVAL) return failWith(kSockBadHandle);
  // POLLERR and POLLHUP count as ready: the next call reports the cause.
  return 1;
}

int sockRecvWithin(Socket s, void *buffer, int len, std::int32_t timeoutMs) {
  int fd;
  if (!fdOf(s, &fd)) return kSocketError;
  if (len < 0) return failWith(kSockInvalid);
  // Readiness first, then the receive: the same system calls as a caller
  // making the two itself.
  const int ready = sockWait(s, WaitFor::kRead, timeoutMs);
  if (ready == kSocketError) return kSocketError;
  if (ready == 0) return failWith(kSockWouldBlock);
  return sockRecv(s, buffer, len);
}

int sockSetNonBlocking(Socket s, bool nonBlocking) {
  int fd;
  if (!fdOf(s, &fd)) return kSocketError;
  if (posix::switchMode(fd, nonBlocking) < 0) return failFromErrno();
  return 0;
}

int sockSetOption(Socket s, SockOpt opt, const void *value, int len) {
  int fd;
  if (!fdOf(s, &fd)) return kSocketError;
  int level, name;
  if (!front::setOptionArgs(opt, len, &level, &name)) return kSocketError;
  if (::setsockopt(fd, level, name, value, static_cast<socklen_t>(len)) < 0) {
    return failFromErrno();
  }
  return 0;
}

int sockGetOption(Socket s, SockOpt opt, void *value, int *len) {
  int fd;
  if (!fdOf(s, &fd)) return kSocketError;
  int level, name;
  if (!front::getOptionArgs(opt, len, &level, &name)) return kSocketError;
  // The caller's length goes through as it is: asked for one byte, Linux
  // writes exactly one (the low byte of the option's int).
  socklen_t sysLen = static_cast<socklen_t>(*len);
  if (::getsockopt(fd, level, name, value, &sysLen) < 0) {
    return failFromErrno();
  }
  *len = static_cast<int>(sysLen);
  return 0;
}

int sockShutdown(Socket s) {
  int fd;
  if (!fdOf(s, &fd)) return kSocketError;
  // On a listening socket Linux takes SHUT_RD as "stop listening", which
  // wakes a thread blocked in accept.
  if (::shutdown(fd, SHUT_RDWR) < 0) return failFromErrno();
  return 0;
}

int sockClose(Socket s) {
  if (s == kNoSocket) return 0;
  int fd;
  if (!fdOf(s, &fd)) return kSocketError;
  posix::forgetMode(fd);
  posix::forgetReadSpin(fd);
  // Never retried: Linux releases the descriptor even when close reports
  // EINTR, and a second close could hit another thread's new descriptor.
  if (::close(fd) < 0 && errno != EINTR) return failFromErrno();
  return 0;
}

std::uint32_t parseDotted(const char *text) {
  if (text == nullptr) return kAddrNone;
  // inet_addr is the classic parser: shortened and hex/octal parts, and
  // INADDR_NONE both for junk and for 255.255.255.255 itself.
  return ::inet_addr(text);
}

bool resolveHost(const char *name, std::uint32_t *addr) {
  if (!front::resolveArgsOk(name, addr)) return false;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: on a machine with loopback alone it would refuse
  // every name, "localhost" included.
  addrinfo *found = nullptr;
  const int rc = ::getaddrinfo(name, nullptr, &hints, &found);
  if (rc != 0) {
    failWith(socketErrorFromResolver(rc));
    return false;
  }
  bool ok = false;
  for (const addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      *addr =
          reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr;
      ok = true;
      break;
    }
  }
  ::freeaddrinfo(found);
  if (!ok) failWith(kSockNoData);
  return ok;
}

bool reverseLookup(std::uint32_t addr, char *name, std::size_t cap) {
  if (!front::reverseArgsOk(name, cap)) return false;
  const sockaddr_in sa = front::ipv4(addr, 0);
  char host[NI_MAXHOST];
  const int rc =
      ::getnameinfo(reinterpret_cast<const sockaddr *>(&sa), sizeof sa, host,
                    sizeof host, nullptr, 0, NI_NAMEREQD);
  if (rc != 0) {
    failWith(socketErrorFromResolver(rc));
    return false;
  }
  front::copyHostName(host, name, cap);
  return true;
}

std::uint16_t localPort(Socket s) {
  int fd;
  if (!fdOf(s, &fd)) return 0;
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) < 0) {
    failFromErrno();
    return 0;
  }
  return front::portOf(sa);
}

}  // namespace plat
