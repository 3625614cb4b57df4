// The short spin of a read wait: before a thread sleeps until a socket turns
// readable, it may look again and again for a bounded while, since a reply
// that is due within microseconds costs far less caught awake than woken for
// (a sleeping processor's wake-up alone can cost tens of microseconds on a
// virtual machine). The spin only pays where replies come that fast, so each
// descriptor keeps a hint of how its recent waits ended and spins only while
// they ended quickly: a slow peer, an idle connection or a long wait without
// a limit stops the spinning at once, and a spin that comes up empty backs
// off (it is tried again after 1, 3, 7, ... 63 waits that do not spin).
//
// The hints are one table indexed by descriptor in the module's own static
// storage, as the blocking modes are (blocking_modes.h). Any thread may read
// or write an entry; entries are relaxed atomics and a hint only, so two
// threads waiting on one socket at once may lose an update, which only
// decides whether some later wait spins.
#ifndef ZTSOCK_PLATFORM_POSIX_READ_SPIN_H
#define ZTSOCK_PLATFORM_POSIX_READ_SPIN_H

#include <poll.h>

#include <cstdint>

namespace plat::posix {

// The environment variable that turns the spin off for the sockets made
// while it is "0" (read at each socket's creation).
inline constexpr const char *kReadSpinVariable = "ZTSOCK_READ_SPIN";

// The longest spin of one wait, in nanoseconds (platform/socket.h states it
// to callers as kReadSpinMaxMicros).
constexpr std::int64_t kSpinNs = 50'000;
// A wait that sleeps and still ends ready within this long says that a spin
// could have caught the readiness: the time includes the sleeping
// processor's wake-up, which virtual machines make long.
constexpr std::int64_t kQuickWaitNs = 250'000;

// One descriptor's hint, as the table stores it (16 bits).
struct SpinHint {
  bool off = false;         // spinning turned off for this socket
  bool quick = false;       // the last wait ended ready within kQuickWaitNs
  std::uint8_t misses = 0;  // spins in a row that came up empty (at most 6)
  std::uint8_t skip = 0;    // waits still to pass before the next spin
};

// How one wait ended, for the hint.
enum class WaitEnd {
  kCaughtSpinning,  // ready while spinning
  kQuick,           // ready after sleeping, within kQuickWaitNs
  kSlow,            // ready after sleeping, later than that
  kNotReady,        // timed out, or the wait failed
};

// Whether a wait on a socket with hint h spins; consumes one skipped wait.
bool spinDue(SpinHint &h);
// h after a wait that ended as end; spun says whether it spun.
SpinHint afterWait(SpinHint h, bool spun, WaitEnd end);

// Starts fd's hint afresh for a new socket, spinning allowed unless the
// environment variable says "0". Called where descriptors are adopted.
void startReadSpin(int fd);
// Forgets fd's hint, before the descriptor is released.
void forgetReadSpin(int fd);
// fd's hint as the table holds it now.
SpinHint readSpinHintOf(int fd);

// Waits for p (POLLIN on one descriptor) at most timeoutMs (negative: no
// limit, 0 is not passed here), spinning first when the hint says it pays.
// As poll: 1 ready, 0 timed out, -1 with errno set; never EINTR.
int waitReadable(pollfd *p, std::int32_t timeoutMs);

}  // namespace plat::posix

#endif
