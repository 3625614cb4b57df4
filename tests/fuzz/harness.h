// What the fuzz targets share: a reader over the fuzzer's bytes, loopback
// sockets for the peers the targets play, a capture of the driver's
// reports, a persistent peer thread, and the check that turns a broken rule
// into a crash libFuzzer keeps the input of.
//
// Each target is one process that calls LLVMFuzzerTestOneInput many times;
// everything here lives for the whole process, so that an execution costs
// no thread start and no listener set-up of its own.
#ifndef ZTSOCK_TESTS_FUZZ_HARNESS_H
#define ZTSOCK_TESTS_FUZZ_HARNESS_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zt::fuzz {

// Prints where and what broke and aborts, which libFuzzer reports as a crash
// and keeps the input of.
[[noreturn]] void failAt(const char *file, int line, const char *cond,
                         const char *format, ...)
    __attribute__((format(printf, 4, 5)));

#define FUZZ_CHECK(cond, ...)                                                \
  do {                                                                       \
    if (!(cond)) ::zt::fuzz::failAt(__FILE__, __LINE__, #cond, __VA_ARGS__); \
  } while (0)

// The fuzzer's bytes, taken from the front; an exhausted input gives zeros.
class Input {
 public:
  Input(const std::uint8_t *data, std::size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  std::uint8_t byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  std::uint16_t u16() {
    const std::uint16_t hi = byte();
    return static_cast<std::uint16_t>(hi << 8 | byte());
  }
  std::uint32_t u32() {
    const std::uint32_t hi = u16();
    return hi << 16 | u16();
  }
  // Up to len bytes (fewer when the input ends).
  std::string bytes(std::size_t len);

 private:
  const std::uint8_t *p_;
  std::size_t n_;
};

// Printable form of bytes for failure messages.
std::string show(const std::string &bytes);

// ---- loopback sockets (127.0.0.1 only, ephemeral ports)
// A listening socket; *port receives its port.
int listenLoopback(std::uint16_t *port, int backlog = 8);
// A socket bound to a port without listening, so that a connect to that
// port is refused for as long as the socket lives and nobody else can take
// the port.
int reserveRefusedPort(std::uint16_t *port);
// A blocking connection to 127.0.0.1:port with TCP_NODELAY; -1 on failure.
int connectLoopback(std::uint16_t port);
// Accepts one connection, waiting at most timeoutMs; -1 when none came.
int acceptWithin(int listener, int timeoutMs);
void setNoDelay(int fd);
// Closes fd with a reset instead of a FIN, so that the connection leaves no
// TIME_WAIT behind: a long run makes millions of connections, and every
// TIME_WAIT holds a loopback port for a minute.
void closeWithReset(int fd);
// Bytes queued for reading on fd (not yet received by its owner).
std::size_t queued(int fd);
// Whether fd is readable right now (data, a pending connection or a close).
bool readableNow(int fd);
void sendAll(int fd, const void *data, std::size_t len);
// Receives exactly len bytes within timeoutMs; false when they did not come.
bool recvExactly(int fd, void *buffer, std::size_t len, int timeoutMs);
// Waits (bounded) until cond holds, yielding between looks; false on timeout.
bool spinUntil(const std::function<bool()> &cond, int timeoutMs = 10000);

// ---- the driver's reports
// Registers a callback with the core's log sink that keeps every report.
void captureReports();
std::vector<std::string> takeReports();
// The text a report of message arrives with.
std::string reportText(const std::string &message);

// ---- a peer thread that lives as long as the process
// Runs jobs one at a time on its own thread; post hands one over, wait
// blocks until it has finished.
class PeerThread {
 public:
  PeerThread();
  ~PeerThread();
  void post(std::function<void()> job);
  void wait();

 private:
  void loop();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// A read timeout whose deadline has passed when the call starts and stays
// passed: the entry's deadline is now + timeout + 15, and with that sum just
// below 2^32 the signed difference to now is -1 and only falls from there.
// (A timeout of 2^31 passes too, but only for 15 ms: after that the same
// difference reads as a deadline almost 25 days ahead.) Subtracting up to
// a few hundred thousand keeps it passed.
constexpr std::uint32_t kPassedTimeout = 0xFFFFFFF0u;

// Moves the driver's tick counter so that it reads near (at) target now.
void setTicksTo(std::uint32_t target);
// Moves the tick counter forward by ms.
void advanceTicks(std::uint32_t ms);

}  // namespace zt::fuzz

#endif
