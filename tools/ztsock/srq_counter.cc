#include "tools/ztsock/srq_counter.h"

namespace zt::tool {

void SrqCounter::called(std::uintptr_t data) {
  reinterpret_cast<SrqCounter *>(data)->record(data);
}

void SrqCounter::record(std::uintptr_t data) {
  // Taken first, so that the latency the bench measures ends at the call
  // and not after the lock.
  const Clock::time_point now = Clock::now();
  {
    sim::MutexLock guard(mutex_);
    ++count_;
    last_ = now;
    lastData_ = data;
  }
  changed_.notify_all();
  if (onRequest_) onRequest_();
}

std::uint64_t SrqCounter::count() const {
  sim::MutexLock guard(mutex_);
  return count_;
}

std::uintptr_t SrqCounter::lastData() const {
  sim::MutexLock guard(mutex_);
  return lastData_;
}

std::optional<SrqCounter::Clock::time_point> SrqCounter::waitBeyond(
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
