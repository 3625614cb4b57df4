#include "tools/ztsock/driver/srq_counter.h"

namespace zt::tool {

void SrqCounter::called(std::uintptr_t data) {
  reinterpret_cast<SrqCounter *>(data)->record(data);
}

void SrqCounter::record(std::uintptr_t data) {
  // Taken first, so that the latency the bench measures ends at the call
  // and not after the lock.
  arrivals_.record(Clock::now(), data);
  if (onRequest_) onRequest_();
}

}  // namespace zt::tool
