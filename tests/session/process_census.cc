#include "tests/session/process_census.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace zt::testing {

namespace {

// Names of a /proc directory other than "." and "..", and the descriptor
// that reading it takes (so that the caller can discount it).
std::vector<int> listNumbers(const char *path, int *ownFd) {
  std::vector<int> numbers;
  DIR *dir = ::opendir(path);
  if (dir == nullptr) return numbers;
  if (ownFd != nullptr) *ownFd = ::dirfd(dir);
  while (const dirent *entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') numbers.push_back(std::atoi(entry->d_name));
  }
  ::closedir(dir);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::optional<std::string> readSmallFile(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

int threadCount() { return static_cast<int>(threadIds().size()); }

std::vector<int> threadIds() { return listNumbers("/proc/self/task", nullptr); }

int descriptorCount() {
  int own = -1;
  const auto fds = listNumbers("/proc/self/fd", &own);
  return static_cast<int>(fds.size()) -
         (std::find(fds.begin(), fds.end(), own) != fds.end() ? 1 : 0);
}

std::optional<ThreadSample> sampleThread(int tid) {
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  // Plain reads: a thread that ends meanwhile makes them fail (ESRCH),
  // which is an answer here, not an error.
  const auto stat = readSmallFile(dir + "/stat");
  const auto sched = readSmallFile(dir + "/schedstat");
  if (!stat || !sched) return std::nullopt;
  // The name in parentheses may hold spaces: the fields follow the last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields),
                             std::istream_iterator<std::string>()};
  // f[0] is field 3 (state), so field 19 (nice) is f[16].
  if (f.size() < 17) return std::nullopt;
  ThreadSample sample;
  sample.state = f[0][0];
  sample.nice = std::atoi(f[16].c_str());
  sample.cpuNs = std::strtoull(sched->c_str(), nullptr, 10);
  return sample;
}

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
