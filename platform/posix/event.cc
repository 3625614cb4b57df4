// Manual-reset events as a flag under a mutex with a condition variable: a
// waiter on the event alone sleeps on the condition variable, and an event
// costs no descriptor. Only a wait on the event together with a socket needs
// one (poll must see both), so the first such wait gives the event an
// eventfd, kept until the event is closed; from then on the eventfd's
// counter is non-zero exactly while the flag is set.
//
// A handle is the address of an EventRecord, allocated with malloc (tests
// that make operator new fail count the driver's own allocations only).
#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include "platform/posix/descriptor_value.h"
#include "platform/posix/poll_retry.h"
#include "platform/posix/system_error.h"
#include "platform/shared/fault_state.h"
#include "platform/socket_errors.h"

namespace plat {

namespace {

struct EventRecord {
  std::mutex mutex;
  std::condition_variable changed;
  bool set = false;  // guarded by mutex
  // -1 until the first wait together with a socket; then written once,
  // under mutex, and closed with the record.
  int fd = -1;
};

// The record of a live handle; -1 and 0 are refused as a bad handle.
EventRecord *recordOf(EventHandle e) {
  if (e == kEventNotCreated || e == kEventFailed) {
    posix::recordSystemError(EBADF);
    return nullptr;
  }
  return reinterpret_cast<EventRecord *>(e);
}

void writeOne(int fd) {
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
  // EAGAIN: the counter is at its ceiling, so it is non-zero anyway.
}

void drain(int fd) {
  std::uint64_t count;
  ssize_t n;
  do {
    n = ::read(fd, &count, sizeof count);
  } while (n < 0 && errno == EINTR);
  // EAGAIN: the counter was 0 already.
}

// Gives the event its descriptor (under the record's mutex). false with the
// system's error recorded when none can be had.
bool ensureDescriptor(EventRecord &r) {
  if (r.fd >= 0) return true;
  int fd = ::eventfd(r.set ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0) fd = posix::keepOffZero(fd);
  if (fd < 0) {
    posix::recordSystemError(errno);
    return false;
  }
  r.fd = fd;
  return true;
}

}  // namespace

EventHandle createEvent() {
  if (fault::eventCreationShallFail()) {
    posix::recordSystemError(EMFILE);
    return kEventFailed;
  }
  void *memory = std::malloc(sizeof(EventRecord));
  if (memory == nullptr) {
    posix::recordSystemError(ENOMEM);
    return kEventFailed;
  }
  return reinterpret_cast<EventHandle>(new (memory) EventRecord);
}

bool setEvent(EventHandle e) {
  EventRecord *r = recordOf(e);
  if (r == nullptr) return false;
  // Notified under the mutex: a waiter that wakes may close the event at
  // once, and must not find this thread still touching it.
  std::lock_guard<std::mutex> hold(r->mutex);
  if (!r->set && r->fd >= 0) writeOne(r->fd);
  r->set = true;
  r->changed.notify_all();
  return true;
}

bool resetEvent(EventHandle e) {
  EventRecord *r = recordOf(e);
  if (r == nullptr) return false;
  std::lock_guard<std::mutex> hold(r->mutex);
  if (r->set && r->fd >= 0) drain(r->fd);
  r->set = false;
  return true;
}

void closeEvent(EventHandle e) {
  if (e == kEventNotCreated || e == kEventFailed) return;
  auto *r = reinterpret_cast<EventRecord *>(e);
  if (r->fd >= 0) ::close(r->fd);  // not retried on EINTR: gone either way
  r->~EventRecord();
  std::free(r);
}

WaitResult waitEvent(EventHandle e, std::int32_t timeoutMs) {
  EventRecord *r = recordOf(e);
  if (r == nullptr) return WaitResult::kFailed;
  std::unique_lock<std::mutex> hold(r->mutex);
  if (timeoutMs < 0) {
    r->changed.wait(hold, [r] { return r->set; });
    return WaitResult::kSignalled;
  }
  // steady_clock: a change of the wall clock neither ends the wait early
  // nor stretches it.
  const bool set = r->changed.wait_for(
      hold, std::chrono::milliseconds(timeoutMs), [r] { return r->set; });
  return set ? WaitResult::kSignalled : WaitResult::kTimedOut;
}

bool isEventSet(EventHandle e) {
  EventRecord *r = recordOf(e);
  if (r == nullptr) return false;
  std::lock_guard<std::mutex> hold(r->mutex);
  return r->set;
}

namespace {

// The descriptor to poll for e: -1 (and the error recorded) when it has
// none and cannot get one. *set tells whether the event is signalled now.
int descriptorToPoll(EventRecord &r, bool *set) {
  std::lock_guard<std::mutex> hold(r.mutex);
  *set = r.set;
  if (!ensureDescriptor(r)) return -1;
  return r.fd;
}

}  // namespace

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
  EventRecord *r = recordOf(e);
  if (r == nullptr) {
    setLastSocketError(kSockBadHandle);
    return EventOrSocket::kFailed;
  }
  int sfd;
  if (!posix::descriptorOf(s, &sfd)) {
    posix::recordSystemError(EBADF);
    setLastSocketError(kSockNotSocket);
    return EventOrSocket::kFailed;
  }
  bool set = false;
  const int efd = descriptorToPoll(*r, &set);
  if (set) return EventOrSocket::kEvent;
  if (efd < 0) {
    setLastSocketError(
        socketErrorFromErrno(static_cast<int>(lastSystemError())));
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
  if (p[0].revents != 0) {  // POLLNVAL: the event's descriptor is gone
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
  EventRecord *r1 = recordOf(first);
  EventRecord *r2 = recordOf(second);
  if (r1 == nullptr || r2 == nullptr) return EitherEvent::kFailed;
  // Two condition variables cannot be waited on at once: both events get
  // their descriptors, as for a wait together with a socket.
  bool set1 = false, set2 = false;
  const int fd1 = descriptorToPoll(*r1, &set1);
  if (set1) return EitherEvent::kFirst;
  const int fd2 = descriptorToPoll(*r2, &set2);
  if (set2) return EitherEvent::kSecond;
  if (fd1 < 0 || fd2 < 0) return EitherEvent::kFailed;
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
