#include "tools/ztsock/support/arrival_counter.h"

namespace zt::tool {

void ArrivalCounter::record(Clock::time_point at, std::uintptr_t data) {
  {
    sim::MutexLock guard(mutex_);
    ++count_;
    last_ = at;
    lastData_ = data;
  }
  changed_.notify_all();
}

std::uint64_t ArrivalCounter::count() const {
  sim::MutexLock guard(mutex_);
  return count_;
}

std::uintptr_t ArrivalCounter::lastData() const {
  sim::MutexLock guard(mutex_);
  return lastData_;
}

std::optional<ArrivalCounter::Clock::time_point> ArrivalCounter::waitBeyond(
    std::uint64_t seen, std::chrono::milliseconds timeout) const {
  const Clock::time_point deadline = Clock::now() + timeout;
  sim::MutexLock lock(mutex_);
  while (count_ <= seen) {
    if (changed_.wait_until(mutex_, deadline) == std::cv_status::timeout &&
        count_ <= seen) {
      return std::nullopt;
    }
  }
  return last_;
}

}  // namespace zt::tool
