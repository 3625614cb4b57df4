// ArrivalCounter: counts arrivals of something (service requests, notices),
// keeps the time and data word of the latest, and lets a thread wait for
// the next one without polling. Every member may be called from any thread.
#ifndef ZTSOCK_TOOLS_ZTSOCK_SUPPORT_ARRIVAL_COUNTER_H
#define ZTSOCK_TOOLS_ZTSOCK_SUPPORT_ARRIVAL_COUNTER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>

#include "tools/sim/mutex.h"

namespace zt::tool {

class ArrivalCounter {
 public:
  using Clock = std::chrono::steady_clock;

  ArrivalCounter() = default;
  ArrivalCounter(const ArrivalCounter &) = delete;
  ArrivalCounter &operator=(const ArrivalCounter &) = delete;

  // One arrival at time at, carrying data.
  void record(Clock::time_point at, std::uintptr_t data = 0);

  std::uint64_t count() const;
  // The data word of the latest arrival (0 before any).
  std::uintptr_t lastData() const;
  // Waits until more than `seen` arrivals have come, at most timeout.
  // Returns the time of the latest, or nullopt on timeout.
  std::optional<Clock::time_point> waitBeyond(
      std::uint64_t seen, std::chrono::milliseconds timeout) const;

 private:
  mutable sim::Mutex mutex_;
  mutable std::condition_variable_any changed_;  // count_ went up
  std::uint64_t count_ ZT_GUARDED_BY(mutex_) = 0;
  Clock::time_point last_ ZT_GUARDED_BY(mutex_);
  std::uintptr_t lastData_ ZT_GUARDED_BY(mutex_) = 0;
};

}  // namespace zt::tool

#endif
