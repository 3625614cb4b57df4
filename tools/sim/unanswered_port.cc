#include "tools/sim/unanswered_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "tools/sim/loopback.h"

namespace zt::sim {
namespace {

using namespace std::chrono_literals;

// Each filler gets this long to be queued; on loopback it takes
// microseconds.
constexpr Clock::duration kFillWait = 5s;
// More than any backlog of 0 can take; a bound, not an expectation.
constexpr int kMaxFillers = 8;

[[noreturn]] void throwErrno(int error, const char *what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Connections waiting in the listener's queue and the most it holds, as
// Linux reports them for a listening socket.
struct QueueState {
  unsigned waiting = 0;
  unsigned limit = 0;
};

QueueState queueOf(int listener) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    throwErrno(errno, "getsockopt(TCP_INFO)");
  }
  return {info.tcpi_unacked, info.tcpi_sacked};
}

}  // namespace

UnansweredPort::UnansweredPort() {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) throwErrno(errno, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address),
             sizeof address) != 0) {
    throwErrno(errno, "bind");
  }
  if (::listen(listener_.get(), 0) != 0) throwErrno(errno, "listen");
  port_ = localPort(listener_.get());
  address.sin_port = htons(port_);

  // The queue is full once it holds more than its limit; each filler is
  // waited for until the listener has queued it, so the count is exact.
  for (int i = 0; i < kMaxFillers; ++i) {
    const QueueState before = queueOf(listener_.get());
    if (before.waiting > before.limit) return;
    Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!filler) throwErrno(errno, "socket");
    if (::connect(filler.get(), reinterpret_cast<sockaddr *>(&address),
                  sizeof address) != 0 &&
        errno != EINPROGRESS) {
      throwErrno(errno, "connect");
    }
    const int fd = filler.get();
    fillers_.push_back(std::move(filler));
    const Clock::time_point deadline = Clock::now() + kFillWait;
    pollfd p = {fd, POLLOUT, 0};
    if (pollUntil(&p, 1, deadline) <= 0) {
      // Not even the handshake finished: the system drops requests
      // already, which is what this port is for.
      return;
    }
    while (queueOf(listener_.get()).waiting == before.waiting) {
      pollfd l = {listener_.get(), POLLIN, 0};
      // Readable as soon as the queue is not empty; when it was not empty
      // before, the new entry is looked for once more after a short wait.
      if (pollUntil(&l, 1,
                    before.waiting == 0 ? deadline : Clock::now() + 1ms) < 0 ||
          Clock::now() > deadline) {
        throwErrno(ETIMEDOUT, "filling the backlog");
      }
    }
  }
  throwErrno(EAGAIN, "filling the backlog");
}

}  // namespace zt::sim
