#include "platform/posix/read_spin.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/poll_retry.h"
#include "platform/socket.h"

namespace plat::posix {

static_assert(kSpinNs == std::int64_t{kReadSpinMaxMicros} * 1000,
              "the spin's bound is the one the socket contract states");

namespace {

// The same range as the table of blocking modes.
constexpr int kMaxDescriptors = 1 << 22;

// Longest back-off: a spin that keeps coming up empty is tried once in 64
// waits, so a peer whose replies come just too late for it costs under a
// microsecond of spinning a wait on average.
constexpr std::uint8_t kMostMisses = 6;

// Zero-filled storage of the module's own (see blocking_modes.cc); an entry
// of 0 is a socket that has not waited yet and is not known as quick, so a
// descriptor made outside this layer never spins.
std::uint16_t gHints[kMaxDescriptors];

constexpr std::uint16_t kOffBit = 0x8000;
constexpr std::uint16_t kQuickBit = 0x4000;

std::uint16_t packed(const SpinHint &h) {
  return static_cast<std::uint16_t>((h.off ? kOffBit : 0) |
                                    (h.quick ? kQuickBit : 0) |
                                    (h.misses << 8) | h.skip);
}

SpinHint unpacked(std::uint16_t v) {
  SpinHint h;
  h.off = (v & kOffBit) != 0;
  h.quick = (v & kQuickBit) != 0;
  h.misses = static_cast<std::uint8_t>((v >> 8) & 0x0F);
  h.skip = static_cast<std::uint8_t>(v & 0xFF);
  return h;
}

bool inTable(int fd) { return fd >= 0 && fd < kMaxDescriptors; }

std::atomic_ref<std::uint16_t> entry(int fd) {
  return std::atomic_ref<std::uint16_t>(gHints[fd]);
}

// Polls without sleeping until p is ready or the clock reaches untilNs. As
// poll: 1 ready, 0 not within the time, -1 failed.
int spin(pollfd *p, std::int64_t untilNs) {
  for (;;) {
    const int n = ::poll(p, 1, 0);
    if (n > 0 || (n < 0 && errno != EINTR)) return n;
    if (monotonicNs() >= untilNs) return 0;
  }
}

}  // namespace

bool spinDue(SpinHint &h) {
  if (h.off || !h.quick) return false;
  if (h.skip > 0) {
    --h.skip;
    return false;
  }
  return true;
}

SpinHint afterWait(SpinHint h, bool spun, WaitEnd end) {
  if (end == WaitEnd::kCaughtSpinning) {
    h.misses = 0;
    h.skip = 0;
    h.quick = true;
    return h;
  }
  if (spun) {
    if (h.misses < kMostMisses) ++h.misses;
    h.skip = static_cast<std::uint8_t>((1u << h.misses) - 1);
  }
  h.quick = end == WaitEnd::kQuick;
  return h;
}

void startReadSpin(int fd) {
  if (!inTable(fd)) return;
  const char *setting = std::getenv(kReadSpinVariable);
  SpinHint h;
  h.off = setting != nullptr && std::strcmp(setting, "0") == 0;
  // A fresh socket is taken as quick: its first wait is most often for the
  // reply to the first command, and one spin is all it can cost.
  h.quick = true;
  entry(fd).store(packed(h), std::memory_order_relaxed);
}

void forgetReadSpin(int fd) {
  if (!inTable(fd)) return;
  entry(fd).store(0, std::memory_order_relaxed);
}

SpinHint readSpinHintOf(int fd) {
  if (!inTable(fd)) return SpinHint{};
  return unpacked(entry(fd).load(std::memory_order_relaxed));
}

int waitReadable(pollfd *p, std::int32_t timeoutMs) {
  const int fd = p->fd;
  if (!inTable(fd)) return pollRetrying(p, 1, timeoutMs);
  const std::uint16_t before = entry(fd).load(std::memory_order_relaxed);
  SpinHint h = unpacked(before);
  const bool spun = spinDue(h);
  const std::int64_t start = monotonicNs();
  int n = 0;
  if (spun) {
    std::int64_t budget = kSpinNs;
    if (timeoutMs >= 0 && std::int64_t{timeoutMs} * 1000000 < budget) {
      budget = std::int64_t{timeoutMs} * 1000000;
    }
    n = spin(p, start + budget);
  }
  WaitEnd end = WaitEnd::kCaughtSpinning;
  if (n == 0) {
    // The sleep after a spin keeps to the caller's limit to the nanosecond,
    // so that the spin never lengthens the wait.
    n = !spun           ? pollRetrying(p, 1, timeoutMs)
        : timeoutMs < 0 ? pollRetrying(p, 1, -1)
                        : pollRetryingUntil(
                              p, 1, start + std::int64_t{timeoutMs} * 1000000);
    end = n <= 0                                  ? WaitEnd::kNotReady
          : monotonicNs() - start <= kQuickWaitNs ? WaitEnd::kQuick
                                                  : WaitEnd::kSlow;
  } else if (n < 0) {
    end = WaitEnd::kNotReady;
  }
  // Stored only when it changed: a socket in a steady state costs its
  // cache line no writes.
  const std::uint16_t after = packed(afterWait(h, spun, end));
  if (after != before) entry(fd).store(after, std::memory_order_relaxed);
  return n;
}

}  // namespace plat::posix
