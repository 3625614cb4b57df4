// What a ThreadHandle points to on Windows, shared by the threads started at
// once (thread.cc) and those started once their socket is readable
// (socket_thread.cc).
#ifndef ZTSOCK_PLATFORM_WIN32_THREAD_RECORD_H
#define ZTSOCK_PLATFORM_WIN32_THREAD_RECORD_H

#include "platform/thread.h"
#include "platform/win32/windows_headers.h"

namespace plat::win32 {

struct DeferredStart;

// Who takes up a launched thread's start: the thread itself, as its first
// act, or its launcher, which withdraws a start that has not been taken up
// (thread.cc says when). Whoever moves the word from kStartOpen decides.
enum : LONG { kStartOpen = 0, kStartTaken = 1, kStartWithdrawn = 2 };

// Owned by the handle: made by startThread or startThreadOnReadable, freed
// by joinThread. The new thread reads fn, arg, running and left; only the
// thread that launches it writes thread, and running once the thread has
// signalled it.
struct ThreadRecord {
  HANDLE thread;
  HANDLE running;  // signalled as the thread's first act; the launcher's
  HANDLE left;     // manual-reset; signalled as the thread's last act
  ThreadFn fn;
  void *arg;
  DeferredStart *deferred;  // null for a thread started at once
  volatile LONG start;      // kStartOpen until taken up or withdrawn
};

enum class Launch { kRuns, kFailed, kWithdrawn };

// Creates the record's events and its thread and returns once the thread
// runs (thread.cc says why): kRuns. kFailed with the system error recorded;
// the record's handles are then closed and null, the record itself kept.
// With a withdraw event, a start not yet taken up when that event is
// signalled is withdrawn instead: the new thread is ended before it runs
// any of this module's code, and the answer is kWithdrawn (handles closed
// and null as for kFailed, no error recorded).
Launch launchThread(ThreadRecord *record, HANDLE withdrawOn = nullptr);
// Waits until a launched thread has left this module's code and closes its
// handles; the record itself is kept.
void awaitThread(ThreadRecord *record);
// joinThread of a record made by startThreadOnReadable (socket_thread.cc):
// frees it.
void joinDeferred(ThreadRecord *record);

}  // namespace plat::win32

#endif
