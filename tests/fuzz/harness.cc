#include "tests/fuzz/harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/testing/faults.h"
#include "u_sockets/diag/log_sink.h"

namespace zt::fuzz {

void failAt(const char *file, int line, const char *cond, const char *format,
            ...) {
  std::fprintf(stderr, "\n==== rule broken at %s:%d (%s)\n", file, line, cond);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
  std::abort();
}

std::string Input::bytes(std::size_t len) {
  if (len > n_) len = n_;
  std::string out(reinterpret_cast<const char *>(p_), len);
  p_ += len;
  n_ -= len;
  return out;
}

std::string show(const std::string &bytes) {
  // Long texts show their start and their end.
  constexpr std::size_t kHead = 64, kTail = 16;
  const bool cut = bytes.size() > kHead + kTail + 8;
  const std::string shown =
      cut ? bytes.substr(0, kHead) + bytes.substr(bytes.size() - kTail) : bytes;
  std::string out = "\"";
  std::size_t at = 0;
  for (unsigned char c : shown) {
    if (cut && at++ == kHead) out += "\" ... \"";
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  out += "\" (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

std::uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

int boundSocket(std::uint16_t *port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0, "socket: %d", errno);
  sockaddr_in a = loopback(0);
  FUZZ_CHECK(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0,
             "bind: %d", errno);
  *port = portOf(fd);
  return fd;
}

}  // namespace

int listenLoopback(std::uint16_t *port, int backlog) {
  const int fd = boundSocket(port);
  FUZZ_CHECK(::listen(fd, backlog) == 0, "listen: %d", errno);
  return fd;
}

int reserveRefusedPort(std::uint16_t *port) { return boundSocket(port); }

void closeWithReset(int fd) {
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

void setNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  setNoDelay(fd);
  return fd;
}

int acceptWithin(int listener, int timeoutMs) {
  pollfd p{listener, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return -1;
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) setNoDelay(fd);
  return fd;
}

std::size_t queued(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return 0;
  return static_cast<std::size_t>(n);
}

bool readableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void sendAll(int fd, const void *data, std::size_t len) {
  const auto *p = static_cast<const char *>(data);
  while (len > 0) {
    const ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    FUZZ_CHECK(n > 0, "peer send failed: errno %d", errno);
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

bool recvExactly(int fd, void *buffer, std::size_t len, int timeoutMs) {
  auto *p = static_cast<char *>(buffer);
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (len > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    if (left < 0) return false;
    pollfd pf{fd, POLLIN, 0};
    const int r = ::poll(&pf, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = ::recv(fd, p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

bool spinUntil(const std::function<bool()> &cond, int timeoutMs) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (int i = 0;; ++i) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    if (i < 64) {
      std::this_thread::yield();
    } else {
      ::usleep(50);
    }
  }
}

namespace {

std::mutex gReportsMutex;
std::vector<std::string> gReports;

void keepReport(const char *text) {
  std::lock_guard<std::mutex> hold(gReportsMutex);
  gReports.emplace_back(text);
}

}  // namespace

void captureReports() {
  const ZtLogSink sink{0, 0, keepReport};
  zt::setLogSink(&sink);
}

std::vector<std::string> takeReports() {
  std::lock_guard<std::mutex> hold(gReportsMutex);
  std::vector<std::string> out;
  out.swap(gReports);
  return out;
}

std::string reportText(const std::string &message) {
  return "ztsocket: " + message;
}

PeerThread::PeerThread() : thread_([this] { loop(); }) {}

PeerThread::~PeerThread() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void PeerThread::post(std::function<void()> job) {
  std::lock_guard<std::mutex> hold(mutex_);
  job_ = std::move(job);
  busy_ = true;
  changed_.notify_all();
}

void PeerThread::wait() {
  std::unique_lock<std::mutex> hold(mutex_);
  changed_.wait(hold, [this] { return !busy_; });
}

void PeerThread::loop() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    changed_.wait(hold, [this] { return stop_ || (busy_ && job_); });
    if (stop_) return;
    std::function<void()> job = std::move(job_);
    job_ = nullptr;
    hold.unlock();
    job();
    hold.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

namespace {
std::uint32_t gOffset = 0;
}

void setTicksTo(std::uint32_t target) {
  plat::testing::setTickOffset(0);
  gOffset = target - plat::tickCount();
  plat::testing::setTickOffset(gOffset);
}

void advanceTicks(std::uint32_t ms) {
  gOffset += ms;
  plat::testing::setTickOffset(gOffset);
}

}  // namespace zt::fuzz
