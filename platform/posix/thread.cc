// Threads over pthreads. A ThreadHandle is the address of a ThreadRecord,
// created by startThread and freed by joinThread.
#include "platform/thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/system_error.h"
#include "platform/shared/fault_state.h"

namespace plat {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZT_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZT_SANITIZED_BUILD 1
#endif
#endif

#if defined(ZT_SANITIZED_BUILD)
constexpr std::size_t kStackBytes = 4 * kThreadStackBytes;
#else
constexpr std::size_t kStackBytes = kThreadStackBytes;
#endif

// Owned by the handle: startThread allocates it, joinThread frees it. The
// new thread reads fn and arg; only the starting thread writes id.
struct ThreadRecord {
  pthread_t id;
  ThreadFn fn;
  void *arg;
};

void *runThread(void *p) {
  const ThreadRecord *record = static_cast<const ThreadRecord *>(p);
  record->fn(record->arg);
  return nullptr;
}

}  // namespace

ThreadHandle startThread(ThreadFn fn, void *arg) {
  if (fn == nullptr) {
    posix::recordSystemError(EINVAL);
    return 0;
  }
  if (fault::threadStartShallFail()) {
    posix::recordSystemError(EAGAIN);  // what pthread_create says when out
    return 0;
  }
  // malloc, not operator new: tests that make operator new fail count the
  // driver's allocations only.
  auto *record = static_cast<ThreadRecord *>(std::malloc(sizeof(ThreadRecord)));
  if (record == nullptr) {
    posix::recordSystemError(ENOMEM);
    return 0;
  }
  record->fn = fn;
  record->arg = arg;
  // The driver lives in the host's process: the host's signals must land on
  // the host's threads, never on ours. A new thread inherits the mask in
  // force at its creation.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, kStackBytes);
  if (rc == 0) rc = pthread_create(&record->id, &attr, runThread, record);
  pthread_attr_destroy(&attr);
  // glibc carves the process's static thread-local storage out of each
  // thread's stack and refuses (EINVAL) a stack too small to hold it, which a
  // host with large thread-local buffers can cause: then the system's size.
  if (rc == EINVAL)
    rc = pthread_create(&record->id, nullptr, runThread, record);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (rc != 0) {
    std::free(record);
    posix::recordSystemError(rc);
    return 0;
  }
  return reinterpret_cast<ThreadHandle>(record);
}

void joinThread(ThreadHandle t) {
  if (t == 0) return;
  auto *record = reinterpret_cast<ThreadRecord *>(t);
  pthread_join(record->id, nullptr);
  std::free(record);
}

// The raise is in nice values, not a real-time class: a SCHED_FIFO thread at
// the top priority that ever spun would starve the whole machine, while the
// best nice value only wins it the larger share. On Linux PRIO_PROCESS with
// a thread id moves that one thread.
bool raiseThreadPriority() {
  const id_t self = static_cast<id_t>(::gettid());
  if (::setpriority(PRIO_PROCESS, self, -20) == 0) return true;
  if (errno != EACCES && errno != EPERM) return false;
  // Without the privilege the ceiling is RLIMIT_NICE: nice 20 - limit.
  rlimit limit;
  if (::getrlimit(RLIMIT_NICE, &limit) != 0) return false;
  const rlim_t cap = limit.rlim_cur > 40 ? 40 : limit.rlim_cur;
  const int ceiling = 20 - static_cast<int>(cap);
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, self);
  if (errno != 0 || ceiling >= current) return false;
  return ::setpriority(PRIO_PROCESS, self, ceiling) == 0;
}

void sleepMs(std::uint32_t ms) {
  // To an absolute time: a signal that interrupts the sleep shortens it by
  // nothing when it is resumed.
  timespec until;
  ::clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(ms / 1000);
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  if (until.tv_nsec >= 1000000000) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000;
  }
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) ==
         EINTR) {
  }
}

}  // namespace plat
