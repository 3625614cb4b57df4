#include "tools/ztsock/bench/idle_window.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <thread>

namespace zt::tool {
namespace {

double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long voluntarySwitches(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return usage.ru_nvcsw;
}

}  // namespace

IdleWindow measureIdleWindow(std::chrono::milliseconds window) {
  using Clock = std::chrono::steady_clock;
  const long switchesBefore = voluntarySwitches(RUSAGE_SELF);
  const long ownBefore = voluntarySwitches(RUSAGE_THREAD);
  const double cpuBefore = processCpuSeconds();
  const auto began = Clock::now();
  std::this_thread::sleep_for(window);
  const double cpuAfter = processCpuSeconds();
  const auto ended = Clock::now();
  const long own = voluntarySwitches(RUSAGE_THREAD) - ownBefore;
  const long switches = voluntarySwitches(RUSAGE_SELF) - switchesBefore;

  IdleWindow w;
  w.seconds = std::chrono::duration<double>(ended - began).count();
  w.cpuSeconds = cpuAfter - cpuBefore;
  if (w.seconds > 0) {
    w.cpuPercent = 100.0 * w.cpuSeconds / w.seconds;
    w.wakeupsPerSecond =
        static_cast<double>(std::max(0L, switches - own)) / w.seconds;
  }
  return w;
}

}  // namespace zt::tool
