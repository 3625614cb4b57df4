// SrqCounter: what the tool installs as the driver's SRQ handler. Counts
// the service requests, keeps the time of the last one, and lets a thread
// wait for the next one without polling.
#ifndef ZTSOCK_TOOLS_ZTSOCK_SRQ_COUNTER_H
#define ZTSOCK_TOOLS_ZTSOCK_SRQ_COUNTER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>

#include "tools/sim/mutex.h"
#include "ztsock/ztsock.h"

namespace zt::tool {

// The driver calls the handler on a session's listener thread, at high
// priority and possibly once more just after the handler was removed; so
// the counter must outlive the module (declare it before the Driver).
// Owned by the subcommand; every member may be called from any thread.
class SrqCounter {
 public:
  using Clock = std::chrono::steady_clock;

  // onRequest, when given, runs on the listener thread after each count,
  // outside the counter's lock (the tool prints from it).
  explicit SrqCounter(std::function<void()> onRequest = {})
      : onRequest_(std::move(onRequest)) {}
  SrqCounter(const SrqCounter &) = delete;
  SrqCounter &operator=(const SrqCounter &) = delete;

  // The handler and the data word to install with it.
  static ZtSrqHandler handler() { return &called; }
  std::uintptr_t data() { return reinterpret_cast<std::uintptr_t>(this); }

  std::uint64_t count() const;
  // Waits until more than `seen` requests have come, at most timeout.
  // Returns the time of the latest request, or nullopt on timeout.
  std::optional<Clock::time_point> waitBeyond(
      std::uint64_t seen, std::chrono::milliseconds timeout) const;
  // The data word the handler was last called with (0 before any call).
  std::uintptr_t lastData() const;

 private:
  static void called(std::uintptr_t data);
  void record(std::uintptr_t data);

  const std::function<void()> onRequest_;
  mutable sim::Mutex mutex_;
  mutable std::condition_variable_any changed_;  // count_ went up
  std::uint64_t count_ ZT_GUARDED_BY(mutex_) = 0;
  Clock::time_point last_ ZT_GUARDED_BY(mutex_);
  std::uintptr_t lastData_ ZT_GUARDED_BY(mutex_) = 0;
};

}  // namespace zt::tool

#endif
