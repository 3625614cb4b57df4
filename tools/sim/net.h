// The scripted instrument's own socket calls: the few the instrument and
// its client make, each with the same meaning on every system. One
// implementation per system (net_posix.cc: epoll and an eventfd;
// net_win32.cc: WSAPoll and a loopback datagram socket), chosen by CMake.
// Kept apart from the driver's platform layer on purpose, so that the
// instrument a test talks to cannot share a fault with the layer under test.
#ifndef ZTSOCK_TOOLS_SIM_NET_H
#define ZTSOCK_TOOLS_SIM_NET_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/sim/fd.h"

namespace zt::sim {

using Clock = std::chrono::steady_clock;

namespace net {

// What a socket is ready for; a set of these bits.
enum Readiness : unsigned {
  kReadable = 1,
  kWritable = 2,
  kHangup = 4,  // the connection is gone or failed (always reported)
};

// The last socket failure of this thread as an errno value (ECONNREFUSED,
// EWOULDBLOCK, ...), so that callers and their messages read the same on
// every system.
int lastError();
bool wouldBlock(int error);

// A TCP socket; non-blocking when asked. Not inherited by child processes.
// kNoSocket on failure, lastError() says why.
NativeSocket openStream(bool nonBlocking);
bool setNonBlocking(NativeSocket socket);

// Tunings whose failure the caller can live without: ignored.
void setReuseAddress(NativeSocket socket);
void setReceiveBuffer(NativeSocket socket, int bytes);
void setNoDelay(NativeSocket socket, bool on);
// The next close aborts the connection with a RST instead of a FIN.
void setLingerZero(NativeSocket socket);

// Each returns false with lastError() set on failure.
bool bindLoopback(NativeSocket socket, std::uint16_t port);
bool listenOn(NativeSocket socket, int backlog);
bool localPort(NativeSocket socket, std::uint16_t &port);
bool shutdownSend(NativeSocket socket);
// Connects to 127.0.0.1:port: 0 when connected, EINPROGRESS when a
// non-blocking connect goes on in the background, else the error.
int connectLoopback(NativeSocket socket, std::uint16_t port);
// One pending connection as a non-blocking socket, or kNoSocket.
NativeSocket acceptPending(NativeSocket listener);
// The name a reverse lookup of 127.0.0.1 gives, or "" when none does.
std::string loopbackName();

// Without blocking and without raising a signal. > 0 bytes moved, 0 the
// peer closed (receive only), -1 failed (lastError(); wouldBlock() when
// nothing could move now).
struct ByteRun {
  const char *data;
  std::size_t size;
};
long receiveSome(NativeSocket socket, char *to, std::size_t size);
long sendRuns(NativeSocket socket, const ByteRun *runs, std::size_t count);

// Waits until the socket is ready for one of what (kReadable, kWritable)
// or the deadline passes: > 0 ready (or hung up), 0 the deadline passed,
// -1 failed.
int waitReady(NativeSocket socket, unsigned what, Clock::time_point deadline);

// Connections waiting in a listener's queue and the most it holds, where
// the system says (Linux); nullopt where it does not.
struct ListenQueue {
  unsigned waiting = 0;
  unsigned limit = 0;
};
std::optional<ListenQueue> listenQueue(NativeSocket listener);

// Many sockets waited on together by one thread, each under a key of the
// caller's. Owned by that thread, which alone calls every member but
// wake(); wake() may be called from any thread, also after the waiting
// thread has ended, until the Poller is destroyed.
class Poller {
 public:
  struct Event {
    std::uint64_t key;
    unsigned ready;  // Readiness bits
  };

  // Throws std::system_error when the system gives no means to wait.
  Poller();
  ~Poller();
  Poller(const Poller &) = delete;
  Poller &operator=(const Poller &) = delete;

  // interest: kReadable and kWritable bits; kHangup comes regardless.
  // Throws std::system_error when the socket cannot be watched.
  void add(NativeSocket socket, std::uint64_t key, unsigned interest);
  void change(NativeSocket socket, std::uint64_t key, unsigned interest);
  // Before the socket is closed.
  void remove(NativeSocket socket);
  // Waits up to timeoutMs (-1: without end) for sockets to become ready or
  // for wake(); fills events (wake() leaves no event of its own).
  void wait(int timeoutMs, std::vector<Event> &events);
  // Makes the current or the next wait() return.
  void wake();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace net
}  // namespace zt::sim

#endif
