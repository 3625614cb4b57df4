// Manual-reset events over eventfd: the counter is non-zero (readable) from
// setEvent until resetEvent reads it out, which is exactly "signalled until
// reset" for any number of waiters. Being a descriptor, an event can share
// one poll with a socket.
#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/posix/descriptor_value.h"
#include "platform/posix/poll_retry.h"
#include "platform/posix/system_error.h"
#include "platform/shared/fault_state.h"
#include "platform/socket_errors.h"

namespace plat {

namespace {

// The descriptor of a live event handle; -1, 0 and values no descriptor can
// have are refused as a bad handle.
bool fdOf(EventHandle e, int *fd) {
  if (e <= 0 || e > INT_MAX) {
    posix::recordSystemError(EBADF);
    return false;
  }
  *fd = static_cast<int>(e);
  return true;
}

WaitResult failed(int err) {
  posix::recordSystemError(err);
  return WaitResult::kFailed;
}

}  // namespace

EventHandle createEvent() {
  if (fault::eventCreationShallFail()) {
    posix::recordSystemError(EMFILE);
    return kEventFailed;
  }
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0) fd = posix::keepOffZero(fd);
  if (fd < 0) {
    posix::recordSystemError(errno);
    return kEventFailed;
  }
  return static_cast<EventHandle>(fd);
}

bool setEvent(EventHandle e) {
  int fd;
  if (!fdOf(e, &fd)) return false;
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
  // EAGAIN: the counter is at its ceiling, so the event is signalled anyway.
  if (n < 0 && errno != EAGAIN) {
    posix::recordSystemError(errno);
    return false;
  }
  return true;
}

bool resetEvent(EventHandle e) {
  int fd;
  if (!fdOf(e, &fd)) return false;
  std::uint64_t count;
  ssize_t n;
  do {
    n = ::read(fd, &count, sizeof count);
  } while (n < 0 && errno == EINTR);
  // EAGAIN: the counter was 0, the event not signalled.
  if (n < 0 && errno != EAGAIN) {
    posix::recordSystemError(errno);
    return false;
  }
  return true;
}

void closeEvent(EventHandle e) {
  int fd;
  if (e == kEventNotCreated || e == kEventFailed || !fdOf(e, &fd)) return;
  ::close(fd);  // not retried on EINTR: the descriptor is gone either way
}

WaitResult waitEvent(EventHandle e, std::int32_t timeoutMs) {
  int fd;
  if (!fdOf(e, &fd)) return WaitResult::kFailed;
  pollfd p = {fd, POLLIN, 0};
  const int n = posix::pollRetrying(&p, 1, timeoutMs);
  if (n < 0) return failed(errno);
  if (n == 0) return WaitResult::kTimedOut;
  if (p.revents & POLLIN) return WaitResult::kSignalled;
  return failed(EBADF);  // POLLNVAL: not an open descriptor
}

bool isEventSet(EventHandle e) {
  return waitEvent(e, 0) == WaitResult::kSignalled;
}

EventOrSocket waitEventOrSocket(EventHandle e, Socket s,
                                std::int32_t timeoutMs) {
  if (s == kNoSocket) {
    switch (waitEvent(e, timeoutMs)) {
      case WaitResult::kSignalled:
        return EventOrSocket::kEvent;
      case WaitResult::kTimedOut:
        return EventOrSocket::kTimedOut;
      case WaitResult::kFailed:
        break;
    }
    setLastSocketError(
        socketErrorFromErrno(static_cast<int>(lastSystemError())));
    return EventOrSocket::kFailed;
  }
  // A failure is described in both terms: callers that waited for a socket
  // look at the last socket error.
  int efd, sfd;
  if (!fdOf(e, &efd)) {
    setLastSocketError(kSockBadHandle);
    return EventOrSocket::kFailed;
  }
  if (!posix::descriptorOf(s, &sfd)) {
    posix::recordSystemError(EBADF);
    setLastSocketError(kSockNotSocket);
    return EventOrSocket::kFailed;
  }
  pollfd p[2] = {{efd, POLLIN, 0}, {sfd, POLLIN, 0}};
  const int n = posix::pollRetrying(p, 2, timeoutMs);
  if (n < 0) {
    const int err = errno;
    posix::recordSystemError(err);
    setLastSocketError(socketErrorFromErrno(err));
    return EventOrSocket::kFailed;
  }
  if (n == 0) return EventOrSocket::kTimedOut;
  if (p[0].revents & POLLIN) return EventOrSocket::kEvent;
  if (p[0].revents != 0) {  // POLLNVAL: the event is no open descriptor
    posix::recordSystemError(EBADF);
    setLastSocketError(kSockBadHandle);
    return EventOrSocket::kFailed;
  }
  if (p[1].revents & POLLNVAL) {
    posix::recordSystemError(EBADF);
    setLastSocketError(kSockBadHandle);
    return EventOrSocket::kFailed;
  }
  // Readable, hung up or in error: the next receive tells which.
  return EventOrSocket::kSocket;
}

EitherEvent waitEitherEvent(EventHandle first, EventHandle second,
                            std::int32_t timeoutMs) {
  int fd1, fd2;
  if (!fdOf(first, &fd1) || !fdOf(second, &fd2)) return EitherEvent::kFailed;
  pollfd p[2] = {{fd1, POLLIN, 0}, {fd2, POLLIN, 0}};
  const int n = posix::pollRetrying(p, 2, timeoutMs);
  if (n < 0) {
    posix::recordSystemError(errno);
    return EitherEvent::kFailed;
  }
  if (n == 0) return EitherEvent::kTimedOut;
  if (p[0].revents & POLLIN) return EitherEvent::kFirst;
  if (p[1].revents & POLLIN) return EitherEvent::kSecond;
  posix::recordSystemError(EBADF);
  return EitherEvent::kFailed;
}

}  // namespace plat
