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
//
// The same lock is needed at the other end of a thread's life: a new thread
// runs the DLLs' attach notifications before its function. startThread
// therefore returns only once the thread runs, so that no thread of this
// layer is still waiting to start when an unload begins (it could not start
// until the unload ended, and the unload would wait for it).
//
// A thread started by a watcher (socket_thread.cc) is not on a host's call,
// so its start can meet an unload: the unload, holding the loader lock,
// waits for the watcher, and the watcher for a thread that cannot get past
// the attach notifications. Such a launch also waits on a withdraw event,
// which the unload signals first. A start that the new thread has not taken
// up by then is withdrawn: the launcher claims it, ends the thread with
// TerminateThread and waits for it. That thread has run no code of this
// module's, or only its first few instructions, and holds no lock: the
// loader lock is the unloader's, and the thread was waiting for it or had
// not yet run at all; and a terminated thread needs no loader lock to end.
#include "platform/thread.h"

#include <atomic>
#include <cstdlib>

#include "platform/shared/fault_state.h"
#include "platform/testing/faults.h"
#include "platform/win32/last_error.h"
#include "platform/win32/thread_record.h"
#include "platform/win32/windows_headers.h"

namespace plat {

namespace {

using win32::ThreadRecord;

// ExitThread as an APC routine: both take one 32-bit word with the same
// calling convention. The address is the system's own (read from the
// import table), so running it touches nothing of this module.
PAPCFUNC exitThreadApc() {
  return reinterpret_cast<PAPCFUNC>(reinterpret_cast<void (*)()>(&ExitThread));
}

// The hold of testing::holdThreadStarts: manual-reset events made by the
// test's first hold and kept; arrived is signalled by each held thread.
std::atomic<bool> gHoldStarts{false};
HANDLE gStartsReleased = nullptr;
HANDLE gStartArrived = nullptr;

void holdStartForTest() {
  if (!gHoldStarts.load(std::memory_order_acquire)) return;
  SetEvent(gStartArrived);
  WaitForSingleObject(gStartsReleased, INFINITE);
}

DWORD WINAPI runThread(void *p) {
  ThreadRecord *record = static_cast<ThreadRecord *>(p);
  holdStartForTest();
  if (InterlockedCompareExchange(&record->start, win32::kStartTaken,
                                 win32::kStartOpen) != win32::kStartOpen) {
    // Withdrawn by the launcher, which ends this thread from outside.
    for (;;) Sleep(INFINITE);
  }
  SetEvent(record->running);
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

namespace testing {

void holdThreadStarts() {
  if (gStartsReleased == nullptr) {
    gStartsReleased = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    gStartArrived = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ResetEvent(gStartsReleased);
  ResetEvent(gStartArrived);
  gHoldStarts.store(true, std::memory_order_release);
}

void releaseThreadStarts() {
  gHoldStarts.store(false, std::memory_order_release);
  if (gStartsReleased != nullptr) SetEvent(gStartsReleased);
}

bool waitUntilThreadStartHeld(int timeoutMs) {
  return gStartArrived != nullptr &&
         WaitForSingleObject(gStartArrived, static_cast<DWORD>(timeoutMs)) ==
             WAIT_OBJECT_0;
}

}  // namespace testing

namespace win32 {

// Closes the handles of a launch that did not come to run.
static void closeLaunch(ThreadRecord *record) {
  HANDLE *handles[] = {&record->left, &record->running, &record->thread};
  for (HANDLE *h : handles) {
    if (*h != nullptr) CloseHandle(*h);
    *h = nullptr;
  }
}

Launch launchThread(ThreadRecord *record, HANDLE withdrawOn) {
  record->start = kStartOpen;
  if (fault::threadStartShallFail()) {
    recordSystemError(ERROR_NOT_ENOUGH_MEMORY);
    return Launch::kFailed;
  }
  record->left = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  record->running = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  record->thread = nullptr;
  if (record->left != nullptr && record->running != nullptr) {
    // The size is the stack's reservation, not memory committed at once.
    // Without the flag it would be the first commit, and the reservation
    // the host executable's default (1 MiB from Microsoft's linker, 2 MiB
    // from mingw-w64's): the reservation is what bounds the threads a
    // 32-bit process holds. Windows rounds it up to the allocation
    // granularity (64 KiB); wine gives each thread at least 1 MiB of stack
    // whatever is asked, and about 1 MiB more of its own.
    record->thread = CreateThread(nullptr, kThreadStackBytes, runThread, record,
                                  STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  }
  if (record->thread == nullptr) {
    recordSystemError(GetLastError());
    closeLaunch(record);
    return Launch::kFailed;
  }
  // Either it runs, or it ended before it could (the process is ending),
  // or the launch is to be withdrawn.
  const HANDLE started[3] = {record->running, record->thread, withdrawOn};
  const DWORD waited = WaitForMultipleObjects(withdrawOn != nullptr ? 3 : 2,
                                              started, FALSE, INFINITE);
  if (waited == WAIT_OBJECT_0 + 2 &&
      InterlockedCompareExchange(&record->start, kStartWithdrawn, kStartOpen) ==
          kStartOpen) {
    TerminateThread(record->thread, 0);
    WaitForSingleObject(record->thread, INFINITE);
    closeLaunch(record);
    return Launch::kWithdrawn;
  }
  if (waited == WAIT_OBJECT_0 + 2) {
    // Taken up just before: it runs without the loader lock from now on.
    WaitForMultipleObjects(2, started, FALSE, INFINITE);
  }
  CloseHandle(record->running);
  record->running = nullptr;
  return Launch::kRuns;
}

void awaitThread(ThreadRecord *record) {
  WaitForSingleObject(record->left, INFINITE);
  CloseHandle(record->left);
  CloseHandle(record->thread);
  record->left = record->thread = nullptr;
}

}  // namespace win32

ThreadHandle startThread(ThreadFn fn, void *arg) {
  if (fn == nullptr) {
    win32::recordSystemError(ERROR_INVALID_PARAMETER);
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
  record->deferred = nullptr;
  if (win32::launchThread(record) != win32::Launch::kRuns) {
    std::free(record);
    return 0;
  }
  return reinterpret_cast<ThreadHandle>(record);
}

void joinThread(ThreadHandle t) {
  if (t == 0) return;
  auto *record = reinterpret_cast<ThreadRecord *>(t);
  if (record->deferred != nullptr) {
    win32::joinDeferred(record);
    return;
  }
  win32::awaitThread(record);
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
