#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <system_error>

#include "ztsock_test_child_process.h"

extern char **environ;

namespace zt::test {
void makePipe(sim::Fd &readEnd, sim::Fd &writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
}

std::vector<std::string> mergedEnvironment(
    const std::map<std::string, std::string> &extra) {
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (extra.count(name) == 0) env.push_back(entry);
  }
  for (const auto &[name, value] : extra) {
    if (!value.empty()) env.push_back(name + "=" + value);
  }
  return env;
}

std::vector<char *> pointers(std::vector<std::string> &texts) {
  std::vector<char *> out;
  for (std::string &t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

bool writeAll(int fd, const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

pid_t spawnChild(const std::string &program,
                 const std::vector<std::string> &args,
                 const std::map<std::string, std::string> &env, int in, int out,
                 int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  // The child starts with default signal handling and an empty mask, so
  // that a test runner's settings do not leak into it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv;
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = mergedEnvironment(env);
  std::vector<char *> argvPointers = pointers(argv);
  std::vector<char *> envPointers = pointers(envp);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr,
                             argvPointers.data(), envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    throw std::system_error(rc, std::generic_category(),
                            "posix_spawn " + program);
  }
  return pid;
}

ChildProcess::ChildProcess(const std::string &program,
                           const std::vector<std::string> &args,
                           const std::map<std::string, std::string> &env) {
  sim::Fd inRead, outWrite, errWrite;
  makePipe(inRead, in_);
  makePipe(outPipe_, outWrite);
  makePipe(errPipe_, errWrite);
  // A child that dies early must not kill the test with SIGPIPE when the
  // test writes its input.
  ::signal(SIGPIPE, SIG_IGN);

  pid_ = spawnChild(program, args, env, inRead.get(), outWrite.get(),
                    errWrite.get());
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  ::fcntl(outPipe_.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(errPipe_.get(), F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() { reap(true); }

bool ChildProcess::writeInput(const std::string &bytes) {
  return writeAll(in_.get(), bytes);
}

void ChildProcess::closeInput() { in_.reset(); }

bool ChildProcess::pump(Clock::time_point deadline) {
  pollfd fds[2];
  nfds_t count = 0;
  sim::Fd *owners[2];
  std::string *sinks[2];
  if (outPipe_) {
    fds[count] = {outPipe_.get(), POLLIN, 0};
    owners[count] = &outPipe_;
    sinks[count++] = &out_;
  }
  if (errPipe_) {
    fds[count] = {errPipe_.get(), POLLIN, 0};
    owners[count] = &errPipe_;
    sinks[count++] = &err_;
  }
  if (count == 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  if (left.count() <= 0) return false;
  const int ready = ::poll(fds, count, static_cast<int>(left.count()));
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  char buffer[4096];
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      owners[i]->reset();
    }
  }
  return true;
}

bool ChildProcess::waitForOutput(
    const std::function<bool(const std::string &)> &pred,
    Clock::duration timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!pred(out_)) {
    if (!outPipe_ || !pump(deadline)) return pred(out_);
  }
  return true;
}

void ChildProcess::sendSignal(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

void ChildProcess::reap(bool kill) {
  if (pid_ <= 0 || reaped_) return;
  if (kill) ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

ChildExit ChildProcess::finish(Clock::duration timeout) {
  closeInput();
  const Clock::time_point deadline = Clock::now() + timeout;
  ChildExit result;
  // Output first: a child blocked on a full pipe would never end.
  while ((outPipe_ || errPipe_) && pump(deadline)) {
  }
  if (!reaped_) {
    // The pipes are closed (or the deadline passed): wait for the child's
    // end on its pidfd, which becomes readable when it exits.
    bool ended = false;
    while (!ended && pidfd_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{pidfd_.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      ended = ready > 0;
      if (ready < 0) break;
    }
    // Without pidfds (old kernels) a child that closed its output is taken
    // to be ending, and waited for.
    if (!pidfd_) ended = !outPipe_ && !errPipe_;
    result.killed = !ended;
    reap(!ended);
  }
  result.exited = WIFEXITED(status_);
  result.code = result.exited ? WEXITSTATUS(status_) : -1;
  result.signal = WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
  result.out = out_;
  result.err = err_;
  return result;
}

}  // namespace zt::test
