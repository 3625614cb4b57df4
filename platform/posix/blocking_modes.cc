#include "platform/posix/blocking_modes.h"

#include <sys/ioctl.h>

#include <atomic>
#include <mutex>

namespace plat::posix {

namespace {

// 4 Mi descriptors, beyond the largest descriptor table Linux allows by
// default (fs.nr_open is 1 Mi).
constexpr int kMaxDescriptors = 1 << 22;

// One byte per descriptor in the module's own zero-filled storage rather
// than in allocated chunks: the module may be unloaded long before the
// process ends, and storage of its own goes with it instead of being left
// behind unreachable. Pages of descriptors never used are never touched, so
// they cost no memory.
std::uint8_t gModes[kMaxDescriptors];

// Switches are rare next to the checks that find the mode in force, so a few
// striped locks are enough to serialise them per descriptor.
constexpr int kStripeCount = 64;
std::mutex gStripes[kStripeCount];

bool inTable(int fd) { return fd >= 0 && fd < kMaxDescriptors; }

std::atomic_ref<std::uint8_t> entry(int fd) {
  return std::atomic_ref<std::uint8_t>(gModes[fd]);
}

}  // namespace

BlockingMode recordedMode(int fd) {
  if (!inTable(fd)) return BlockingMode::kUnknown;
  return static_cast<BlockingMode>(entry(fd).load(std::memory_order_acquire));
}

void recordMode(int fd, BlockingMode mode) {
  if (!inTable(fd)) return;
  entry(fd).store(static_cast<std::uint8_t>(mode), std::memory_order_release);
}

int switchMode(int fd, bool nonBlocking) {
  const BlockingMode wanted =
      nonBlocking ? BlockingMode::kNonBlocking : BlockingMode::kBlocking;
  if (recordedMode(fd) == wanted) return 0;
  std::lock_guard<std::mutex> hold(
      gStripes[static_cast<unsigned>(fd) % kStripeCount]);
  const BlockingMode known = recordedMode(fd);
  if (known == wanted) return 0;
  // FIONBIO changes O_NONBLOCK alone, in one call where fcntl needs two.
  int on = nonBlocking ? 1 : 0;
  if (::ioctl(fd, FIONBIO, &on) < 0) return -1;
  // A descriptor the table does not know may be closed and reused behind
  // this layer's back, so only known ones are recorded.
  if (known != BlockingMode::kUnknown) recordMode(fd, wanted);
  return 0;
}

void forgetMode(int fd) {
  if (!inTable(fd)) return;
  entry(fd).store(static_cast<std::uint8_t>(BlockingMode::kUnknown),
                  std::memory_order_release);
}

}  // namespace plat::posix
