// Mutex: a std::mutex that clang's thread-safety analysis understands, for
// the scripted instrument's shared state.
#ifndef ZTSOCK_TOOLS_SIM_MUTEX_H
#define ZTSOCK_TOOLS_SIM_MUTEX_H

#include <mutex>

#include "platform/thread_annotations.h"

namespace zt::sim {

// Lockable (lock/unlock), so std::condition_variable_any can wait on it.
class ZT_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;

  void lock() ZT_ACQUIRE() { mutex_.lock(); }
  void unlock() ZT_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for a scope.
class ZT_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex &mutex) ZT_ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.lock();
  }
  ~MutexLock() ZT_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

 private:
  Mutex &mutex_;
};

}  // namespace zt::sim

#endif
