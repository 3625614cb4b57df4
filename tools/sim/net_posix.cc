// The scripted instrument's socket calls on POSIX: epoll for the service
// thread, an eventfd to wake it, poll for one socket, EINTR retried.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "tools/sim/loopback.h"
#include "tools/sim/net_bsd.h"

namespace zt::sim {

// close() is not retried on EINTR: on Linux the descriptor is gone either
// way.
void closeSocket(NativeSocket socket) { ::close(socket); }

namespace net {
namespace {

short pollEvents(unsigned what) {
  short events = 0;
  if (what & kReadable) events |= POLLIN;
  if (what & kWritable) events |= POLLOUT;
  return events;
}

std::uint32_t epollEvents(unsigned interest) {
  std::uint32_t events = 0;
  if (interest & kReadable) events |= EPOLLIN;
  if (interest & kWritable) events |= EPOLLOUT;
  return events;
}

}  // namespace

void startSockets() {}

int lastError() { return errno; }

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

NativeSocket openStream(bool nonBlocking) {
  return ::socket(
      AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0),
      0);
}

bool setNonBlocking(NativeSocket socket) {
  const int flags = ::fcntl(socket, F_GETFL);
  return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

void setReuseAddress(NativeSocket socket) {
  setOption(socket, SOL_SOCKET, SO_REUSEADDR, 1);
}

bool shutdownSend(NativeSocket socket) {
  return ::shutdown(socket, SHUT_WR) == 0;
}

int connectLoopback(NativeSocket socket, std::uint16_t port) {
  sockaddr_in address = loopbackAddress(port);
  int rc;
  do {
    rc = ::connect(socket, reinterpret_cast<sockaddr *>(&address),
                   sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  // An interrupted blocking connect goes on in the background; EISCONN
  // afterwards means it got there.
  return errno == EISCONN ? 0 : errno;
}

NativeSocket acceptPending(NativeSocket listener) {
  int fd;
  do {
    fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kNoSocket : fd;
}

long receiveSome(NativeSocket socket, char *to, std::size_t size) {
  ssize_t n;
  do {
    n = ::recv(socket, to, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long sendRuns(NativeSocket socket, const ByteRun *runs, std::size_t count) {
  constexpr std::size_t kMaxIovecs = 64;
  iovec iov[kMaxIovecs];
  const std::size_t used = std::min(count, kMaxIovecs);
  for (std::size_t i = 0; i < used; ++i) {
    iov[i].iov_base = const_cast<char *>(runs[i].data);
    iov[i].iov_len = runs[i].size;
  }
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = used;
  ssize_t n;
  do {
    n = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

int waitReady(NativeSocket socket, unsigned what, Clock::time_point deadline) {
  pollfd p{socket, pollEvents(what), 0};
  for (;;) {
    int rc = ::poll(&p, 1, millisecondsUntil(deadline));
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

std::optional<ListenQueue> listenQueue(NativeSocket listener) {
  // For a listening socket Linux reports the queue in these two fields.
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return std::nullopt;
  }
  return ListenQueue{info.tcpi_unacked, info.tcpi_sacked};
}

// The wake key: callers' keys never reach it (connection ids count up from
// 1, listeners sit just below it).
namespace {
constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};
constexpr int kMaxEvents = 256;
}  // namespace

struct Poller::State {
  Fd epoll;
  Fd wake;  // eventfd
  std::vector<epoll_event> ready = std::vector<epoll_event>(kMaxEvents);

  void control(int op, NativeSocket socket, std::uint64_t key,
               unsigned interest) {
    epoll_event e{};
    e.events = epollEvents(interest);
    e.data.u64 = key;
    if (::epoll_ctl(epoll.get(), op, socket, &e) != 0) {
      throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
  }
};

Poller::Poller() : state_(std::make_unique<State>()) {
  state_->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!state_->epoll) {
    throw std::system_error(errno, std::generic_category(), "epoll_create1");
  }
  state_->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!state_->wake) {
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  state_->control(EPOLL_CTL_ADD, state_->wake.get(), kWakeKey, kReadable);
}

Poller::~Poller() = default;

void Poller::add(NativeSocket socket, std::uint64_t key, unsigned interest) {
  state_->control(EPOLL_CTL_ADD, socket, key, interest);
}

void Poller::change(NativeSocket socket, std::uint64_t key, unsigned interest) {
  state_->control(EPOLL_CTL_MOD, socket, key, interest);
}

void Poller::remove(NativeSocket socket) {
  // Closing the descriptor takes it out as well; this only makes it
  // explicit for a socket that lives on.
  ::epoll_ctl(state_->epoll.get(), EPOLL_CTL_DEL, socket, nullptr);
}

void Poller::wait(int timeoutMs, std::vector<Event> &events) {
  events.clear();
  const int n = ::epoll_wait(state_->epoll.get(), state_->ready.data(),
                             kMaxEvents, timeoutMs);
  for (int i = 0; i < n; ++i) {
    const epoll_event &e = state_->ready[i];
    if (e.data.u64 == kWakeKey) {
      std::uint64_t count;
      while (::read(state_->wake.get(), &count, sizeof count) < 0 &&
             errno == EINTR) {
      }
      continue;
    }
    unsigned ready = 0;
    if (e.events & EPOLLIN) ready |= kReadable;
    if (e.events & EPOLLOUT) ready |= kWritable;
    if (e.events & (EPOLLHUP | EPOLLERR)) ready |= kHangup;
    events.push_back(Event{e.data.u64, ready});
  }
}

void Poller::wake() {
  std::uint64_t one = 1;
  // EAGAIN means the counter is already far above zero: awake anyway.
  while (::write(state_->wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace net
}  // namespace zt::sim
