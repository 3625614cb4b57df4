// IdleWindow: what the rest of the process does while the measuring thread
// sleeps, for the benches that hold sessions open without traffic: its
// processor time and how often its threads woke up. POSIX only (Windows
// keeps no count of a process's voluntary context switches).
#ifndef ZTSOCK_TOOLS_ZTSOCK_BENCH_IDLE_WINDOW_H
#define ZTSOCK_TOOLS_ZTSOCK_BENCH_IDLE_WINDOW_H

#include <chrono>

namespace zt::tool {

struct IdleWindow {
  double seconds = 0;  // the window as it was, wall time
  // Every thread of the process over the window, the measuring one
  // included (it sleeps, so it adds next to nothing).
  double cpuSeconds = 0;
  double cpuPercent = 0;  // of one core
  // Voluntary context switches of every thread but the measuring one, per
  // second: how often a thread woke up and went back to sleep.
  double wakeupsPerSecond = 0;
};

// Sleeps the calling thread for window and measures the process meanwhile.
IdleWindow measureIdleWindow(std::chrono::milliseconds window);

}  // namespace zt::tool

#endif
