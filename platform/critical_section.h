// A critical section: a mutual-exclusion lock that the driver never enters
// twice from one thread. Annotated for clang's thread-safety analysis.
//
// It meets the standard's BasicLockable requirements (lock, unlock), so a
// std::condition_variable_any can wait on it directly and std::unique_lock
// can hold it. enter and leave are the same operations under the driver's
// older names.
//
// On Windows it is the kernel's CRITICAL_SECTION (kept in opaque storage so
// that this header needs no Windows header); elsewhere a std::mutex.
#ifndef ZTSOCK_PLATFORM_CRITICAL_SECTION_H
#define ZTSOCK_PLATFORM_CRITICAL_SECTION_H

#if !defined(_WIN32)
#include <mutex>
#endif

#include "platform/thread_annotations.h"

namespace plat {

class ZT_CAPABILITY("mutex") CriticalSection {
 public:
#if defined(_WIN32)
  CriticalSection();
  ~CriticalSection();
  void lock() ZT_ACQUIRE();
  void unlock() ZT_RELEASE();
#else
  CriticalSection() = default;
  void lock() ZT_ACQUIRE() { mutex_.lock(); }
  void unlock() ZT_RELEASE() { mutex_.unlock(); }
#endif
  CriticalSection(const CriticalSection &) = delete;
  CriticalSection &operator=(const CriticalSection &) = delete;

  void enter() ZT_ACQUIRE() { lock(); }
  void leave() ZT_RELEASE() { unlock(); }

 private:
#if defined(_WIN32)
  // Room and alignment for a CRITICAL_SECTION (24 bytes on 32-bit Windows,
  // 40 on 64-bit); win32/critical_section.cc checks that it fits.
  alignas(void *) unsigned char storage_[5 * sizeof(void *) + 8];
#else
  std::mutex mutex_;
#endif
};

// Holds a critical section for a scope.
class ZT_SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(CriticalSection &cs) ZT_ACQUIRE(cs) : cs_(cs) { cs_.lock(); }
  ~Lock() ZT_RELEASE() { cs_.unlock(); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

 private:
  CriticalSection &cs_;
};

}  // namespace plat

#endif
