// Threads over CreateThread. A ThreadHandle is the address of a
// ThreadRecord, created by startThread and freed by joinThread.
//
// How a thread ends without its joiner ever waiting for the loader lock: the
// driver joins listener threads while the module is unloaded, inside the
// DLL's detach notification, with the loader lock held, and a thread cannot
// finish its exit without that lock. So joinThread does not wait on the
// thread's handle; it waits on the record's `left` event, which the thread
// signals with its very last call into the system, SignalObjectAndWait: one
// call signals `left` and enters an alertable wait, in which the ExitThread
// queued just before as an APC runs. From the moment `left` is signalled the
// thread executes no instruction of this module again, so the module may be
// unmapped while the thread, inside the system, waits for the loader lock to
// finish its exit.
#include "platform/thread.h"

#include <cstdlib>

#include "platform/shared/fault_state.h"
#include "platform/win32/last_error.h"
#include "platform/win32/windows_headers.h"

namespace plat {

namespace {

// Owned by the handle: startThread allocates it, joinThread frees it. The
// new thread reads fn, arg and left; only the starting thread writes thread.
struct ThreadRecord {
  HANDLE thread;
  HANDLE left;  // manual-reset; signalled as the thread's last act
  ThreadFn fn;
  void *arg;
};

// ExitThread as an APC routine: both take one 32-bit word with the same
// calling convention. The address is the system's own (read from the
// import table), so running it touches nothing of this module.
PAPCFUNC exitThreadApc() {
  return reinterpret_cast<PAPCFUNC>(
      reinterpret_cast<void (*)()>(&ExitThread));
}

DWORD WINAPI runThread(void *p) {
  const ThreadRecord *record = static_cast<const ThreadRecord *>(p);
  record->fn(record->arg);
  const HANDLE left = record->left;
  // record may be freed by the joiner from the signal on: only locals now.
  if (QueueUserAPC(exitThreadApc(), GetCurrentThread(), 0)) {
    // Waiting on our own thread never ends by itself; the APC ends it.
    SignalObjectAndWait(left, GetCurrentThread(), INFINITE, TRUE);
  }
  // Without the APC the thread still returns: a window of a few
  // instructions that only an unload during it could hit.
  SetEvent(left);
  return 0;
}

}  // namespace

ThreadHandle startThread(ThreadFn fn, void *arg) {
  if (fn == nullptr) {
    win32::recordSystemError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (fault::threadStartShallFail()) {
    win32::recordSystemError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // malloc, not operator new: tests that make operator new fail count the
  // driver's allocations only.
  auto *record = static_cast<ThreadRecord *>(std::malloc(sizeof(ThreadRecord)));
  if (record == nullptr) {
    win32::recordSystemError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  record->fn = fn;
  record->arg = arg;
  record->left = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (record->left == nullptr) {
    win32::recordSystemError(GetLastError());
    std::free(record);
    return 0;
  }
  record->thread = CreateThread(nullptr, 0, runThread, record, 0, nullptr);
  if (record->thread == nullptr) {
    win32::recordSystemError(GetLastError());
    CloseHandle(record->left);
    std::free(record);
    return 0;
  }
  return reinterpret_cast<ThreadHandle>(record);
}

void joinThread(ThreadHandle t) {
  if (t == 0) return;
  auto *record = reinterpret_cast<ThreadRecord *>(t);
  WaitForSingleObject(record->left, INFINITE);
  CloseHandle(record->left);
  CloseHandle(record->thread);
  std::free(record);
}

bool raiseThreadPriority() {
  if (SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
    return true;
  }
  win32::recordSystemError(GetLastError());
  return false;
}

void sleepMs(std::uint32_t ms) { Sleep(ms); }

}  // namespace plat
