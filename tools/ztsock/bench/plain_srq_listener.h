// PlainSrqListener: the baseline for service-request latency. A thread of
// its own polls a plain control connection and receives each notice, as an
// application without the driver would; the bench waits for its count.
#ifndef ZTSOCK_TOOLS_ZTSOCK_BENCH_PLAIN_SRQ_LISTENER_H
#define ZTSOCK_TOOLS_ZTSOCK_BENCH_PLAIN_SRQ_LISTENER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "tools/ztsock/bench/plain_peer.h"
#include "tools/ztsock/support/arrival_counter.h"

namespace zt::tool {

// Owns the control connection and the thread; the destructor stops the
// thread (it polls with a short timeout, so it sees the stop soon) and
// joins it. waitBeyond may be called from any thread.
class PlainSrqListener {
 public:
  using Clock = ArrivalCounter::Clock;

  explicit PlainSrqListener(PlainPeer control);
  ~PlainSrqListener();
  PlainSrqListener(const PlainSrqListener &) = delete;
  PlainSrqListener &operator=(const PlainSrqListener &) = delete;

  std::uint64_t count() const { return arrivals_.count(); }
  // As SrqCounter::waitBeyond: the time the notice was received.
  std::optional<Clock::time_point> waitBeyond(
      std::uint64_t seen, std::chrono::milliseconds timeout) const {
    return arrivals_.waitBeyond(seen, timeout);
  }

 private:
  void serve();

  PlainPeer control_;
  std::atomic<bool> stopping_{false};
  ArrivalCounter arrivals_;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace zt::tool

#endif
