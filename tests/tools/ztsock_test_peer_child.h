// Children of the tool's tests that the plain ChildProcess does not cover:
// one whose standard output is drained and counted rather than kept (a
// peer that sends forever would fill the test's memory instead of the
// tool's), with its peak resident size taken when it is reaped; and one on
// a pseudo-terminal, for what the tool does when it writes to a terminal.
#ifndef ZTSOCK_TESTS_TOOLS_ZTSOCK_TEST_PEER_CHILD_H
#define ZTSOCK_TESTS_TOOLS_ZTSOCK_TEST_PEER_CHILD_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tools/sim/fd.h"

namespace zt::test {

using Clock = std::chrono::steady_clock;

// Owned by one test. The drain threads end when the child's pipes close;
// the destructor kills a child that is still running.
class DrainedChild {
 public:
  // Keeps the first kKept bytes of stdout and of stderr; counts the rest.
  static constexpr std::size_t kKept = 64 * 1024;

  DrainedChild(const std::string &program, const std::vector<std::string> &args,
               const std::map<std::string, std::string> &env);
  ~DrainedChild();
  DrainedChild(const DrainedChild &) = delete;
  DrainedChild &operator=(const DrainedChild &) = delete;

  pid_t pid() const { return pid_; }
  bool writeInput(const std::string &bytes);
  // Waits until the kept stdout holds text, at most timeout.
  bool waitForOut(const std::string &text, Clock::duration timeout);
  std::string out();

  struct End {
    bool exited = false;
    int code = -1;
    bool killed = false;
    std::uint64_t outBytes = 0;
    std::string out;  // the first kKept bytes
    std::string err;
    long peakKiB = 0;  // the child's peak resident size
  };
  // Closes stdin and waits for the end (killed after timeout).
  End finish(Clock::duration timeout);

 private:
  void drain(int fd, std::string &kept, std::uint64_t &count);

  pid_t pid_ = -1;
  bool reaped_ = false;
  sim::Fd pidfd_;
  sim::Fd in_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;  // guarded by mu_
  std::uint64_t outBytes_ = 0, errBytes_ = 0;
  std::thread outThread_, errThread_;
};

std::ostream &operator<<(std::ostream &os, const DrainedChild::End &e);

// A child with stdin, stdout and stderr on a pseudo-terminal, as on a
// user's terminal. Owned by one test; killed by the destructor.
class PtyChild {
 public:
  PtyChild(const std::string &program, const std::vector<std::string> &args,
           const std::map<std::string, std::string> &env);
  ~PtyChild();
  PtyChild(const PtyChild &) = delete;
  PtyChild &operator=(const PtyChild &) = delete;

  // Types bytes at the terminal.
  bool type(const std::string &bytes);
  // Reads what the terminal shows until pred holds, the child's side
  // closes or timeout passes; whether pred held.
  bool waitFor(const std::function<bool(const std::string &)> &pred,
               Clock::duration timeout);
  const std::string &shown() const { return shown_; }
  // Waits for the child's end (killed after timeout): its exit code, or -1.
  int finish(Clock::duration timeout);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  sim::Fd master_;
  std::string shown_;
};

}  // namespace zt::test

#endif
