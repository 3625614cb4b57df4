// PlainSrqListener: the baseline for service-request latency. A thread of
// its own polls a plain control connection and receives each notice, as an
// application without the driver would; the bench waits for its count.
#ifndef ZTSOCK_TOOLS_ZTSOCK_PLAIN_SRQ_LISTENER_H
#define ZTSOCK_TOOLS_ZTSOCK_PLAIN_SRQ_LISTENER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <thread>

#include "tools/sim/mutex.h"
#include "tools/ztsock/plain_peer.h"

namespace zt::tool {

// Owns the control connection and the thread; the destructor stops the
// thread (it polls with a short timeout, so it sees the stop soon) and
// joins it. waitBeyond may be called from any thread.
class PlainSrqListener {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PlainSrqListener(PlainPeer control);
  ~PlainSrqListener();
  PlainSrqListener(const PlainSrqListener &) = delete;
  PlainSrqListener &operator=(const PlainSrqListener &) = delete;

  std::uint64_t count() const;
  // As SrqCounter::waitBeyond: the time the notice was received.
  std::optional<Clock::time_point> waitBeyond(
      std::uint64_t seen, std::chrono::milliseconds timeout) const;

 private:
  void serve();

  PlainPeer control_;
  std::atomic<bool> stopping_{false};
  mutable sim::Mutex mutex_;
  mutable std::condition_variable_any changed_;  // count_ went up
  std::uint64_t count_ ZT_GUARDED_BY(mutex_) = 0;
  Clock::time_point last_ ZT_GUARDED_BY(mutex_);
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace zt::tool

#endif
