#include "tests/support/alloc_faults.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>

namespace zt::testing {
namespace {

// Atomics only: operator new runs on every thread, also before main and
// inside the sanitizers' own bookkeeping, so nothing here may allocate or
// need construction.
std::atomic<long> countdown{-1};  // allocations to let through; -1 disarmed
std::atomic<bool> fired{false};
std::atomic<long> allocations{0};
std::atomic<long> live{0};
std::atomic<std::thread::id> armedThread{};
// Set while a fault armed by failAnyThreadAllocationAfter is in force.
std::atomic<bool> anyThread{false};
// Constant-initialised, so reading it needs no allocation either.
thread_local int pauseDepth = 0;

bool shouldFail() {
  allocations.fetch_add(1, std::memory_order_relaxed);
  long left = countdown.load(std::memory_order_acquire);
  if (left < 0 || pauseDepth > 0) return false;
  if (!anyThread.load(std::memory_order_relaxed) &&
      armedThread.load(std::memory_order_relaxed) !=
          std::this_thread::get_id()) {
    return false;
  }
  while (left >= 0) {
    if (countdown.compare_exchange_weak(left, left - 1,
                                        std::memory_order_acq_rel)) {
      if (left == 0) {
        fired.store(true, std::memory_order_release);
        return true;
      }
      return false;
    }
  }
  return false;
}

// Plain malloc underneath: the sanitizers intercept it, so their leak and
// use-after-free checks keep working with this allocator in place.
void *allocate(std::size_t size) {
  if (shouldFail()) return nullptr;
  void *p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) live.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void release(void *p) {
  if (p == nullptr) return;
  live.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}

// Over-allocated with malloc and aligned by hand, the start of the chunk
// kept just before the aligned block: every C library has malloc and free,
// not every one aligned_alloc (Windows' msvcrt has none).
void *allocateAligned(std::size_t size, std::align_val_t alignment) {
  if (shouldFail()) return nullptr;
  std::size_t align = static_cast<std::size_t>(alignment);
  if (align < sizeof(void *)) align = sizeof(void *);
  void *chunk = std::malloc(size + align + sizeof(void *));
  if (chunk == nullptr) return nullptr;
  const std::uintptr_t first =
      reinterpret_cast<std::uintptr_t>(chunk) + sizeof(void *);
  const std::uintptr_t aligned = (first + align - 1) / align * align;
  reinterpret_cast<void **>(aligned)[-1] = chunk;
  live.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<void *>(aligned);
}

void releaseAligned(void *p) {
  if (p == nullptr) return;
  live.fetch_sub(1, std::memory_order_relaxed);
  std::free(static_cast<void **>(p)[-1]);
}

}  // namespace

void failAllocationAfter(int n) {
  fired.store(false, std::memory_order_relaxed);
  anyThread.store(false, std::memory_order_relaxed);
  armedThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
  countdown.store(n < 0 ? -1 : n, std::memory_order_release);
}

void failAnyThreadAllocationAfter(int n) {
  fired.store(false, std::memory_order_relaxed);
  anyThread.store(true, std::memory_order_relaxed);
  countdown.store(n < 0 ? -1 : n, std::memory_order_release);
}

void resetAllocationFaults() {
  countdown.store(-1, std::memory_order_release);
  anyThread.store(false, std::memory_order_relaxed);
  fired.store(false, std::memory_order_release);
}

bool allocationFaultFired() { return fired.load(std::memory_order_acquire); }

long allocationCount() { return allocations.load(std::memory_order_relaxed); }

long liveAllocations() { return live.load(std::memory_order_relaxed); }

void AllocationFault::disarm() {
  countdown.store(-1, std::memory_order_release);
}

AllocationFaultPause::AllocationFaultPause() { ++pauseDepth; }
AllocationFaultPause::~AllocationFaultPause() { --pauseDepth; }

int sweepAllocationFailures(const std::function<void(int failAt)> &attempt,
                            int maxAttempts) {
  for (int failAt = 0; failAt < maxAttempts; ++failAt) {
    resetAllocationFaults();
    attempt(failAt);
    countdown.store(-1, std::memory_order_release);
    if (!allocationFaultFired()) return failAt;
  }
  resetAllocationFaults();
  return -1;
}

}  // namespace zt::testing

// ---- the replaced global allocator

void *operator new(std::size_t size) {
  void *p = zt::testing::allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void *operator new[](std::size_t size) { return ::operator new(size); }

void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  return zt::testing::allocate(size);
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return zt::testing::allocate(size);
}

void *operator new(std::size_t size, std::align_val_t alignment) {
  void *p = zt::testing::allocateAligned(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void *operator new[](std::size_t size, std::align_val_t alignment) {
  return ::operator new(size, alignment);
}

void *operator new(std::size_t size, std::align_val_t alignment,
                   const std::nothrow_t &) noexcept {
  return zt::testing::allocateAligned(size, alignment);
}

void *operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t &) noexcept {
  return zt::testing::allocateAligned(size, alignment);
}

void operator delete(void *p) noexcept { zt::testing::release(p); }
void operator delete[](void *p) noexcept { zt::testing::release(p); }
void operator delete(void *p, std::size_t) noexcept { zt::testing::release(p); }
void operator delete[](void *p, std::size_t) noexcept {
  zt::testing::release(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept {
  zt::testing::release(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept {
  zt::testing::release(p);
}
void operator delete(void *p, std::align_val_t) noexcept {
  zt::testing::releaseAligned(p);
}
void operator delete[](void *p, std::align_val_t) noexcept {
  zt::testing::releaseAligned(p);
}
void operator delete(void *p, std::size_t, std::align_val_t) noexcept {
  zt::testing::releaseAligned(p);
}
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept {
  zt::testing::releaseAligned(p);
}
void operator delete(void *p, std::align_val_t,
                     const std::nothrow_t &) noexcept {
  zt::testing::releaseAligned(p);
}
void operator delete[](void *p, std::align_val_t,
                       const std::nothrow_t &) noexcept {
  zt::testing::releaseAligned(p);
}
