#include "tools/sim/unanswered_port.h"

#include <cerrno>
#include <system_error>

#include "tools/sim/loopback.h"

namespace zt::sim {
namespace {

using namespace std::chrono_literals;

// Each filler gets this long to be queued; on loopback it takes
// microseconds.
constexpr Clock::duration kFillWait = 5s;
// Where the system does not report its queue, a filler whose handshake has
// not finished in this long is taken to have been dropped: on loopback a
// queued one finishes in microseconds.
constexpr Clock::duration kDroppedAfter = 500ms;
// More than any backlog of 0 can take; a bound, not an expectation.
constexpr int kMaxFillers = 8;

[[noreturn]] void throwError(int error, const char *what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

UnansweredPort::UnansweredPort() {
  listener_.reset(net::openStream(false));
  if (!listener_) throwError(net::lastError(), "socket");
  if (!net::bindLoopback(listener_.get(), 0)) {
    throwError(net::lastError(), "bind");
  }
  if (!net::listenOn(listener_.get(), 0)) {
    throwError(net::lastError(), "listen");
  }
  port_ = localPort(listener_.get());

  // The queue is full once it holds more than its limit; each filler is
  // waited for until the listener has queued it, so the count is exact.
  for (int i = 0; i < kMaxFillers; ++i) {
    const std::optional<net::ListenQueue> before =
        net::listenQueue(listener_.get());
    if (before && before->waiting > before->limit) return;
    Fd filler(net::openStream(true));
    if (!filler) throwError(net::lastError(), "socket");
    if (int error = net::connectLoopback(filler.get(), port_);
        error != 0 && error != EINPROGRESS) {
      throwError(error, "connect");
    }
    const NativeSocket fd = filler.get();
    fillers_.push_back(std::move(filler));
    const Clock::time_point deadline =
        Clock::now() + (before ? kFillWait : kDroppedAfter);
    if (pollUntil(fd, net::kWritable, deadline) <= 0) {
      // Not even the handshake finished: the system drops requests
      // already, which is what this port is for.
      return;
    }
    if (!before) continue;
    while (net::listenQueue(listener_.get())->waiting == before->waiting) {
      // Readable as soon as the queue is not empty; when it was not empty
      // before, the new entry is looked for once more after a short wait.
      if (pollUntil(listener_.get(), net::kReadable,
                    before->waiting == 0 ? deadline : Clock::now() + 1ms) < 0 ||
          Clock::now() > deadline) {
        throwError(ETIMEDOUT, "filling the backlog");
      }
    }
  }
  throwError(EAGAIN, "filling the backlog");
}

}  // namespace zt::sim
