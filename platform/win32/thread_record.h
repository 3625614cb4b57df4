// What a ThreadHandle points to on Windows, shared by the threads started at
// once (thread.cc) and those started once their socket is readable
// (socket_thread.cc).
#ifndef ZTSOCK_PLATFORM_WIN32_THREAD_RECORD_H
#define ZTSOCK_PLATFORM_WIN32_THREAD_RECORD_H

#include "platform/thread.h"
#include "platform/win32/windows_headers.h"

namespace plat::win32 {

struct DeferredStart;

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
};

// Creates the record's events and its thread and returns once the thread
// runs (thread.cc says why). false with the system error recorded; the
// record's handles are then closed and null, the record itself kept.
bool launchThread(ThreadRecord *record);
// Waits until a launched thread has left this module's code and closes its
// handles; the record itself is kept.
void awaitThread(ThreadRecord *record);
// joinThread of a record made by startThreadOnReadable (socket_thread.cc):
// frees it.
void joinDeferred(ThreadRecord *record);

}  // namespace plat::win32

#endif
