// SrqCounter: what the tool installs as the driver's SRQ handler. Counts
// the service requests, keeps the time of the last one, and lets a thread
// wait for the next one without polling.
#ifndef ZTSOCK_TOOLS_ZTSOCK_DRIVER_SRQ_COUNTER_H
#define ZTSOCK_TOOLS_ZTSOCK_DRIVER_SRQ_COUNTER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "tools/ztsock/support/arrival_counter.h"
#include "ztsock/ztsock.h"

namespace zt::tool {

// The driver calls the handler on a session's listener thread, at high
// priority and possibly once more just after the handler was removed; so
// the counter must outlive the module (declare it before the Driver).
// Owned by the subcommand; every member may be called from any thread.
class SrqCounter {
 public:
  using Clock = ArrivalCounter::Clock;

  // onRequest, when given, runs on the listener thread after each count,
  // outside the counter's lock (the tool prints from it).
  explicit SrqCounter(std::function<void()> onRequest = {})
      : onRequest_(std::move(onRequest)) {}
  SrqCounter(const SrqCounter &) = delete;
  SrqCounter &operator=(const SrqCounter &) = delete;

  // The handler and the data word to install with it.
  static ZtSrqHandler handler() { return &called; }
  std::uintptr_t data() { return reinterpret_cast<std::uintptr_t>(this); }

  std::uint64_t count() const { return arrivals_.count(); }
  // Waits until more than `seen` requests have come, at most timeout.
  // Returns the time of the latest request, or nullopt on timeout.
  std::optional<Clock::time_point> waitBeyond(
      std::uint64_t seen, std::chrono::milliseconds timeout) const {
    return arrivals_.waitBeyond(seen, timeout);
  }
  // The data word the handler was last called with (0 before any call).
  std::uintptr_t lastData() const { return arrivals_.lastData(); }

 private:
  static void called(std::uintptr_t data);
  void record(std::uintptr_t data);

  const std::function<void()> onRequest_;
  ArrivalCounter arrivals_;
};

}  // namespace zt::tool

#endif
