// ChildProcess: runs the built ztsock tool as a separate process for the
// tool's tests, with its standard streams on pipes, every wait bounded by a
// deadline, and the child killed when a test leaves it behind.
#ifndef ZTSOCK_TESTS_TOOLS_ZTSOCK_TEST_CHILD_PROCESS_H
#define ZTSOCK_TESTS_TOOLS_ZTSOCK_TEST_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/sim/fd.h"

namespace zt::test {

struct ChildExit {
  bool exited = false;  // ended by exit(), with code
  int code = -1;
  int signal = 0;       // or ended by this signal
  bool killed = false;  // the deadline passed and the test killed it
  std::string out;      // everything it wrote to stdout
  std::string err;      // and to stderr
};
std::ostream &operator<<(std::ostream &os, const ChildExit &e);

// Owned by one test; not shared between threads.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts program with args (argv[0] is program). env entries are added to
  // (or replace those of) the test's own environment; an empty value
  // removes the variable. Throws std::system_error when the start fails.
  ChildProcess(const std::string &program, const std::vector<std::string> &args,
               const std::map<std::string, std::string> &env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // Writes to the child's stdin (all of it, or false).
  bool writeInput(const std::string &bytes);
  void closeInput();

  // Collects output until pred holds for what stdout has so far, the child
  // closes stdout, or the deadline passes. Returns whether pred held.
  bool waitForOutput(const std::function<bool(const std::string &)> &pred,
                     Clock::duration timeout);
  const std::string &out() const { return out_; }
#ifndef _WIN32
  pid_t pid() const { return pid_; }
#endif

  void sendSignal(int signal);

  // Closes stdin, collects the rest of the output and waits for the end;
  // after the timeout the child is killed (SIGKILL) and killed is set.
  ChildExit finish(Clock::duration timeout);

 private:
#ifdef _WIN32
  // ztsock_test_child_process_win32.cc: a thread per output pipe reads it
  // into out_ / err_ under lock_ until the child closes it.
  struct Windows;
  std::unique_ptr<Windows> win_;
  std::string out_;
  std::string err_;
#else
  // One poll over the open output pipes, at most until deadline; false when
  // both are closed or the deadline has passed.
  bool pump(Clock::time_point deadline);
  void reap(bool kill);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  sim::Fd pidfd_;  // readable once the child has ended
  sim::Fd in_;
  sim::Fd outPipe_;
  sim::Fd errPipe_;
  std::string out_;
  std::string err_;
#endif
};

#ifndef _WIN32
// What the test children are started with, shared by the other kinds of
// child in these tests: a close-on-exec pipe (throws std::system_error), the
// test's environment with extra entries added, replaced or (empty value)
// removed, and the argv/envp form of texts.
void makePipe(sim::Fd &readEnd, sim::Fd &writeEnd);
std::vector<std::string> mergedEnvironment(
    const std::map<std::string, std::string> &extra);
std::vector<char *> pointers(std::vector<std::string> &texts);
// Starts program with args (argv[0] is program) and env as ChildProcess
// does, with the child's stdin, stdout and stderr on in, out and err, its
// signals at their defaults and none blocked. Returns its pid; throws
// std::system_error when the start fails.
pid_t spawnChild(const std::string &program,
                 const std::vector<std::string> &args,
                 const std::map<std::string, std::string> &env, int in, int out,
                 int err);
// Writes all of bytes to fd (signals retried); false when it cannot.
bool writeAll(int fd, const std::string &bytes);
#endif

// Runs the program to its end with stdin given and closed.
ChildExit runChild(
    const std::string &program, const std::vector<std::string> &args,
    const std::string &input = "",
    const std::map<std::string, std::string> &env = {},
    ChildProcess::Clock::duration timeout = std::chrono::seconds(60));

}  // namespace zt::test

#endif
