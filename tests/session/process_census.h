// ProcessCensus: the threads and open descriptors of this process, read
// from /proc, so that tests can tell whether the driver left a thread or a
// descriptor behind and what its threads are doing. Every figure is a
// snapshot; a thread that has just been joined may linger in /proc for a
// moment, hence the bounded waits.
#ifndef ZTSOCK_TESTS_SESSION_PROCESS_CENSUS_H
#define ZTSOCK_TESTS_SESSION_PROCESS_CENSUS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace zt::testing {

// Entries of /proc/self/task.
int threadCount();
// Their thread ids, ascending.
std::vector<int> threadIds();
// Entries of /proc/self/fd, without the one the listing itself uses.
int descriptorCount();

// One thread as the kernel reports it.
struct ThreadSample {
  char state = '?';         // 'R' running, 'S' sleeping, ...
  int nice = 0;             // its nice value (lower runs first)
  std::uint64_t cpuNs = 0;  // time it has spent on a processor
};
// nullopt when the thread has gone.
std::optional<ThreadSample> sampleThread(int tid);

// The ids in after that are not in before.
std::vector<int> newThreads(const std::vector<int> &before,
                            const std::vector<int> &after);

// Checks condition until it holds or timeout passes (there is nothing to
// block on for these figures); returns whether it held.
bool holdsWithin(const std::function<bool()> &condition,
                 std::chrono::milliseconds timeout);

}  // namespace zt::testing

#endif
