// A critical section: a non-recursive mutual-exclusion lock. Annotated for
// clang's thread-safety analysis.
//
// It meets the standard's BasicLockable requirements (lock, unlock), so a
// std::condition_variable_any can wait on it directly and std::unique_lock
// can hold it. enter and leave are the same operations under the driver's
// older names.
#ifndef ZTSOCK_PLATFORM_CRITICAL_SECTION_H
#define ZTSOCK_PLATFORM_CRITICAL_SECTION_H

#include <mutex>

#include "platform/thread_annotations.h"

namespace plat {

class ZT_CAPABILITY("mutex") CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection &) = delete;
  CriticalSection &operator=(const CriticalSection &) = delete;

  void lock() ZT_ACQUIRE() { mutex_.lock(); }
  void unlock() ZT_RELEASE() { mutex_.unlock(); }

  void enter() ZT_ACQUIRE() { lock(); }
  void leave() ZT_RELEASE() { unlock(); }

 private:
  std::mutex mutex_;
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
