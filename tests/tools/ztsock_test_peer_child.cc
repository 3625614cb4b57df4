#include "ztsock_test_peer_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "ztsock_test_child_process.h"

namespace zt::test {
namespace {

[[noreturn]] void fail(const char *what) {
  throw std::system_error(errno, std::generic_category(), what);
}

int remainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for pid's end on its pidfd until deadline; kills it after that.
// Returns the wait status and fills usage.
int reapBy(pid_t pid, int pidfd, Clock::time_point deadline, bool &killed,
           rusage &usage) {
  pollfd p{pidfd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, remainingMs(deadline));
  } while (rc < 0 && errno == EINTR);
  killed = rc == 0;
  if (killed) ::kill(pid, SIGKILL);
  int status = 0;
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::ostream &operator<<(std::ostream &os, const DrainedChild::End &e) {
  return os << "exit " << e.code << (e.killed ? " (killed)" : "") << ", "
            << e.outBytes << " byte(s) out, peak " << e.peakKiB
            << " KiB\n--- stderr\n"
            << e.err;
}

DrainedChild::DrainedChild(const std::string &program,
                           const std::vector<std::string> &args,
                           const std::map<std::string, std::string> &env) {
  sim::Fd inRead, outRead, outWrite, errRead, errWrite;
  makePipe(inRead, in_);
  makePipe(outRead, outWrite);
  makePipe(errRead, errWrite);
  ::signal(SIGPIPE, SIG_IGN);
  pid_ = spawnChild(program, args, env, inRead.get(), outWrite.get(),
                    errWrite.get());
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (!pidfd_) fail("pidfd_open");
  outThread_ = std::thread(
      [this, fd = outRead.release()] { drain(fd, out_, outBytes_); });
  errThread_ = std::thread(
      [this, fd = errRead.release()] { drain(fd, err_, errBytes_); });
}

void DrainedChild::drain(int fd, std::string &kept, std::uint64_t &count) {
  sim::Fd owned(fd);
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> hold(mu_);
    const std::size_t room = kKept - std::min(kKept, kept.size());
    kept.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
    count += static_cast<std::uint64_t>(n);
    changed_.notify_all();
  }
  std::lock_guard<std::mutex> hold(mu_);
  changed_.notify_all();
}

DrainedChild::~DrainedChild() {
  if (!reaped_) finish(std::chrono::seconds(0));
}

bool DrainedChild::writeInput(const std::string &bytes) {
  return writeAll(in_.get(), bytes);
}

bool DrainedChild::waitForOut(const std::string &text,
                              Clock::duration timeout) {
  std::unique_lock<std::mutex> hold(mu_);
  return changed_.wait_for(
      hold, timeout, [&] { return out_.find(text) != std::string::npos; });
}

std::string DrainedChild::out() {
  std::lock_guard<std::mutex> hold(mu_);
  return out_;
}

DrainedChild::End DrainedChild::finish(Clock::duration timeout) {
  End end;
  in_.reset();
  rusage usage{};
  const int status =
      reapBy(pid_, pidfd_.get(), Clock::now() + timeout, end.killed, usage);
  reaped_ = true;
  outThread_.join();
  errThread_.join();
  end.exited = WIFEXITED(status);
  end.code = end.exited ? WEXITSTATUS(status) : -1;
  end.peakKiB = usage.ru_maxrss;
  std::lock_guard<std::mutex> hold(mu_);
  end.out = out_;
  end.err = err_;
  end.outBytes = outBytes_;
  return end;
}

PtyChild::PtyChild(const std::string &program,
                   const std::vector<std::string> &args,
                   const std::map<std::string, std::string> &env) {
  master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master_ || ::grantpt(master_.get()) != 0 ||
      ::unlockpt(master_.get()) != 0) {
    fail("posix_openpt");
  }
  const std::string slave = ::ptsname(master_.get());
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = mergedEnvironment(env);
  std::vector<char *> argvp = pointers(argv);
  std::vector<char *> envpp = pointers(envp);
  pid_ = ::fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on: the terminal becomes the
    // child's controlling terminal and its three streams.
    ::setsid();
    const int fd = ::open(slave.c_str(), O_RDWR);
    if (fd < 0) ::_exit(127);
    ::ioctl(fd, TIOCSCTTY, 0);
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (fd > 2) ::close(fd);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(program.c_str(), argvp.data(), envpp.data());
    ::_exit(127);
  }
}

PtyChild::~PtyChild() {
  if (!reaped_) finish(std::chrono::seconds(0));
}

bool PtyChild::type(const std::string &bytes) {
  return writeAll(master_.get(), bytes);
}

bool PtyChild::waitFor(const std::function<bool(const std::string &)> &pred,
                       Clock::duration timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  char buffer[4096];
  while (!pred(shown_)) {
    pollfd p{master_.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, remainingMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    const ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
    // EIO: every process on the terminal's side has closed it.
    if (n <= 0) return pred(shown_);
    shown_.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

int PtyChild::finish(Clock::duration timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  // Reading on keeps a child that still writes from blocking on a full
  // terminal.
  waitFor([](const std::string &) { return false; },
          std::max<Clock::duration>(Clock::duration::zero(),
                                    deadline - Clock::now()));
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zt::test
