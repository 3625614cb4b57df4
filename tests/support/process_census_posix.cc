#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/support/process_census.h"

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

int currentThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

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

bool threadSleeps(int tid) {
  const auto sample = sampleThread(tid);
  return sample && sample->state == 'S';
}

void setEnvironment(const char *name, const std::optional<std::string> &value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

bool moduleMapped(const char *path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(path) != std::string::npos) return true;
  }
  return false;
}

ChildEnd runInChild(int (*body)(), std::chrono::milliseconds bound) {
  ChildEnd end;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return end;
  if (child == 0) std::exit(body());
  end.started = true;
  // A child that hangs is killed after the bound.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (pidfd >= 0) {
    pollfd p = {pidfd, POLLIN, 0};
    end.finished = ::poll(&p, 1, static_cast<int>(bound.count())) > 0;
    ::close(pidfd);
  }
  if (!end.finished) ::kill(child, SIGKILL);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return end;
  end.exited = WIFEXITED(status);
  end.code = end.exited ? WEXITSTATUS(status) : 0;
  end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return end;
}

bool underWine() { return false; }

}  // namespace zt::testing
