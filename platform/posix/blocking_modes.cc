#include "platform/posix/blocking_modes.h"

#include <sys/ioctl.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace plat::posix {

namespace {

constexpr int kChunkBits = 12;
constexpr int kChunkSize = 1 << kChunkBits;
// 4 Mi descriptors, beyond the largest descriptor table Linux allows by
// default (fs.nr_open is 1 Mi).
constexpr int kChunkCount = 1024;

// Chunks come from malloc, not operator new: tests that make operator new
// fail on purpose count the driver's allocations, not this cache's.
std::atomic<std::uint8_t *> gChunks[kChunkCount];

std::uint8_t *chunkFor(int fd, bool create) {
  if (fd < 0 || (fd >> kChunkBits) >= kChunkCount) return nullptr;
  std::atomic<std::uint8_t *> &slot = gChunks[fd >> kChunkBits];
  std::uint8_t *chunk = slot.load(std::memory_order_acquire);
  if (chunk != nullptr || !create) return chunk;
  auto *fresh = static_cast<std::uint8_t *>(std::calloc(kChunkSize, 1));
  if (fresh == nullptr) return nullptr;
  if (slot.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
    return fresh;
  }
  std::free(fresh);  // another thread published its chunk first
  return chunk;
}

// Switches are rare next to the checks that find the mode in force, so a few
// striped locks are enough to serialise them per descriptor.
constexpr int kStripeCount = 64;
std::mutex gStripes[kStripeCount];

std::atomic_ref<std::uint8_t> entry(std::uint8_t *chunk, int fd) {
  return std::atomic_ref<std::uint8_t>(chunk[fd & (kChunkSize - 1)]);
}

}  // namespace

BlockingMode recordedMode(int fd) {
  std::uint8_t *chunk = chunkFor(fd, false);
  if (chunk == nullptr) return BlockingMode::kUnknown;
  return static_cast<BlockingMode>(
      entry(chunk, fd).load(std::memory_order_acquire));
}

void recordMode(int fd, BlockingMode mode) {
  std::uint8_t *chunk = chunkFor(fd, true);
  if (chunk == nullptr) return;
  entry(chunk, fd).store(static_cast<std::uint8_t>(mode),
                         std::memory_order_release);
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
  std::uint8_t *chunk = chunkFor(fd, false);
  if (chunk == nullptr) return;
  entry(chunk, fd).store(static_cast<std::uint8_t>(BlockingMode::kUnknown),
                         std::memory_order_release);
}

}  // namespace plat::posix
