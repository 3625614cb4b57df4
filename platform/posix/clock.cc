#include "platform/clock.h"

#include <time.h>

#include "platform/shared/fault_state.h"

namespace plat {

std::uint32_t tickCount() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                           static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
  // Truncation to 32 bits is the counter's wrap; the offset wraps with it.
  return static_cast<std::uint32_t>(ms) + fault::tickOffset();
}

std::uint32_t versionWord() {
  std::uint32_t word;
  if (fault::versionWordOverride(&word)) return word;
  // Both top bits clear and build number 0: reports carry no date.
  return 0;
}

}  // namespace plat
