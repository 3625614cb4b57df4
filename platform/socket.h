// Stream sockets for the driver, in the terms the driver was designed for:
// a call that fails returns kSocketError (or kInvalidSocket) and leaves its
// socket error number (socket_errors.h) for lastSocketError() on the calling
// thread. Guarantees of every implementation:
//   - a live socket is never the value 0 (0 means "no socket" to the driver),
//     and every call but sockClose fails kNoSocket with kSockNotSocket;
//   - send never raises a signal when the peer has gone (no SIGPIPE);
//   - the readiness wait has no limit on descriptor values;
//   - name lookup is safe to call from several threads at once;
//   - calls interrupted by a signal are retried inside the layer.
// Addresses are IPv4, 32 bits in network byte order; ports in host order.
#ifndef ZTSOCK_PLATFORM_SOCKET_H
#define ZTSOCK_PLATFORM_SOCKET_H

#include <cstddef>
#include <cstdint>

namespace plat {

using Socket = std::uintptr_t;

constexpr Socket kNoSocket = 0;                // the driver's "none"
constexpr Socket kInvalidSocket = ~Socket{0};  // what a failed create returns
constexpr int kSocketError = -1;               // what a failed call returns
constexpr std::uint32_t kAddrNone = 0xFFFFFFFFu;  // parseDotted's failure
constexpr std::uint32_t kAddrAny = 0;

// Starts the socket library for the given version word. Returns 0, or a
// socket error number (it does not set lastSocketError). Idempotent.
std::int32_t sockStartup(std::uint16_t version);

// The calling thread's last socket error number (0 when none was set).
std::int32_t lastSocketError();
// Sets it; used by code that fails a socket operation on its own account.
void setLastSocketError(std::int32_t code);

// A new TCP stream socket, blocking, close-on-exec. kInvalidSocket on failure.
Socket sockStream();

// Connects a blocking socket fresh from sockStream. timeoutMs 0 (or less)
// waits as long as the system's own connect limit; a positive timeoutMs
// gives up after that many milliseconds with kSockTimedOut (10060), the
// number the system gives when its own limit passes. Returns 0 with s
// connected and blocking, or kSocketError with the error (10061 refused,
// 10060 timed out, ...); after a failure s is only fit to be closed.
int sockConnect(Socket s, std::uint32_t addr, std::uint16_t port,
                std::int32_t timeoutMs = 0);
// Binds to addr:port. 0 or kSocketError.
int sockBind(Socket s, std::uint32_t addr, std::uint16_t port);
// Listens with the given backlog. 0 or kSocketError.
int sockListen(Socket s, int backlog);
// Accepts one connection (blocking unless s is non-blocking); the peer's
// address is not asked for. The new socket, or kInvalidSocket.
Socket sockAccept(Socket s);

// Flags for sockSend.
enum SendFlags : int {
  kSendNone = 0,
  kSendMore = 1,  // more data follows at once: hold this segment for it
};

// Sends up to len bytes. The count sent, or kSocketError.
int sockSend(Socket s, const void *data, int len, int flags = kSendNone);
// Sends two pieces as one gathered send (one segment when they fit).
int sockSend2(Socket s, const void *a, int alen, const void *b, int blen);
// Receives up to len bytes. The count (0: the peer closed), or kSocketError.
int sockRecv(Socket s, void *buffer, int len);

// The receive worth making at once where a reader scans what arrives for a
// stop byte and must keep what follows it: each receive costs a system call
// or two on POSIX, several round trips to the system's server under
// Windows Sockets as wine serves it, so the piece there is larger (and the
// buffer that keeps the rest with it).
#if defined(_WIN32)
constexpr std::uint32_t kScanReceiveBytes = 1024 * 1024;
#else
constexpr std::uint32_t kScanReceiveBytes = 64 * 1024;
#endif

// What a readiness wait waits for.
enum class WaitFor { kRead, kWrite };

// The most processor time one read wait spends looking for readiness
// without sleeping, in microseconds (see sockWait).
constexpr std::int32_t kReadSpinMaxMicros = 50;

// Waits until s is ready, at most timeoutMs milliseconds; a negative limit
// waits without limit, 0 only polls. Returns 1 ready (also for an error or a
// hang-up condition, which the next call on the socket reports), 0 timed out,
// kSocketError failed.
// A read wait with a limit other than 0 may first look for readiness without
// sleeping, for at most kReadSpinMaxMicros and never past its limit, but only
// while the recent waits on s ended quickly (a reply due within microseconds
// is caught sooner awake than woken for); beyond that spin, and
// on a socket whose waits are slow or idle, a wait sleeps and costs only its
// system calls. An implementation may never spin. On POSIX the spin is off
// for the sockets made while the environment variable ZTSOCK_READ_SPIN is "0".
int sockWait(Socket s, WaitFor what, std::int32_t timeoutMs);

// Receives up to len bytes once there are some, waiting for them at most
// timeoutMs milliseconds (negative: without limit; 0: only what is there
// already), whatever the socket's blocking mode. It is the wait-then-receive
// of a reader that expects its bytes to come: one call, so that a platform
// where receiving into a pending request costs less than asking for
// readiness first can do that. Returns the count (0: the peer closed, or s
// was shut down), or kSocketError: kSockWouldBlock (10035) when nothing came
// within the limit, else the socket's error. Bytes that arrive just as the
// limit passes, or as another thread shuts s down, are returned, never
// dropped; the buffer is not written after the call has returned.
int sockRecvWithin(Socket s, void *buffer, int len, std::int32_t timeoutMs);

// Switches blocking mode. 0 or kSocketError. Costs no system call when the
// socket is already in the asked mode (the layer remembers each mode it set).
int sockSetNonBlocking(Socket s, bool nonBlocking);

// The options the driver uses, at their own levels.
enum class SockOpt { kReuseAddr, kKeepAlive, kNoDelay };
// Sets an option from len bytes at value. 0 or kSocketError.
int sockSetOption(Socket s, SockOpt opt, const void *value, int len);
// Gets an option into at most *len bytes at value, *len updated. 0 or
// kSocketError.
int sockGetOption(Socket s, SockOpt opt, void *value, int *len);

// Stops both directions; wakes any thread blocked on s (in a wait, a
// receive or an accept), which then sees end-of-file or an error. 0 or
// kSocketError. Does not release the descriptor.
int sockShutdown(Socket s);
// Releases the socket. 0 or kSocketError. kNoSocket is ignored (returns 0).
int sockClose(Socket s);

// Parses a dotted IPv4 text the way the original platform does (also
// shortened and hex/octal forms). kAddrNone when it is none, and also for
// "255.255.255.255" itself.
std::uint32_t parseDotted(const char *text);

// Resolves a host name to its first IPv4 address. true with *addr set, or
// false with lastSocketError set (11001 host not found, 11002, 11003, 11004).
bool resolveHost(const char *name, std::uint32_t *addr);

// The official name of addr by reverse lookup into name (cap bytes with the
// NUL; cut to fit). false when there is none; *name is then "".
bool reverseLookup(std::uint32_t addr, char *name, std::size_t cap);

// The local port a bound socket has (for sockets bound to port 0), or 0.
std::uint16_t localPort(Socket s);

}  // namespace plat

#endif
