// The parts of the census that are the same on every system.
#include "tests/support/process_census.h"

#include <algorithm>
#include <iterator>
#include <thread>

namespace zt::testing {

std::vector<int> newThreads(const std::vector<int> &before,
                            const std::vector<int> &after) {
  std::vector<int> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  return added;
}

bool holdsWithin(const std::function<bool()> &condition,
                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    // A polling interval, not a wait for an outcome: /proc and the socket
    // queues offer nothing to block on.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace zt::testing
