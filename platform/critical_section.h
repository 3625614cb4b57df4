// A critical section: a non-recursive mutual-exclusion lock. Annotated for
// clang's thread-safety analysis.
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

  void enter() ZT_ACQUIRE() { mutex_.lock(); }
  void leave() ZT_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a critical section for a scope.
class ZT_SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(CriticalSection &cs) ZT_ACQUIRE(cs) : cs_(cs) { cs_.enter(); }
  ~Lock() ZT_RELEASE() { cs_.leave(); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

 private:
  CriticalSection &cs_;
};

}  // namespace plat

#endif
