// Threads that serve a socket, on Windows: watchers first, a thread of its
// own once the socket is readable.
//
// Why: a thread costs a 32-bit process its stack reservation and, under
// wine, about 2 MiB of address space whatever the reservation, so one
// thread per idle control connection stops a process at about 1,900 of
// them. Each watcher thread waits on up to kPerWatcher sockets (their
// network and wake events, plus its own control event: WaitForMultipleObjects
// takes 64 handles). When a socket's network event is signalled the watcher
// asks the socket record what it meant (waitReady with no time, which
// harvests the recorded events into the record's pending bits under the
// socket table's rule): only readability (FD_READ, FD_CLOSE) starts the
// thread; FD_WRITE, recorded right after a connect, leaves the watch armed.
// What the watcher harvested stays pending in the record, so the new
// thread's first wait finds it and reads the data that fired the watch.
//
// A socket that is shut down (its wake event) or closed before it was ever
// readable runs fn on the watcher: fn then sees its session's end at once.
// That is also what makes a close never need a new thread, and with it the
// unload (which runs with the loader lock held, where a new thread could
// not get past its start, thread.cc): retiring a session wakes its control
// socket, and joinThread waits for fn on the watcher or cancels the watch.
// A socket that becomes readable in the instant a FreeLibrary runs would
// have its watcher start a thread then, which cannot get past its start
// while the unload holds the loader lock, and the unload waits for the
// watcher. So the unload first calls stopLateStarts: from then on a
// readable socket starts no thread (it is watched for its shutdown only,
// which the unload brings), and a start already under way is withdrawn
// unless the new thread has taken it up (thread.cc).
//
// Watchers are started by startThreadOnReadable, that is on the host's
// thread inside an open, like every other thread of the module, and end by
// themselves once they watch nothing; whoever arms the next watch, or
// endSocketWatches, joins them.
//
// Locks: one SRWLOCK (not std::mutex: this layer's waits must not allocate,
// and winpthreads' mutexes do on first use) guards every watcher's entry
// list and every entry's state; nothing waits on another thread or calls fn
// while holding it.
#include "platform/socket_thread.h"

#include <cassert>
#include <cstdlib>
#include <new>

#include "platform/socket_errors.h"
#include "platform/win32/last_error.h"
#include "platform/win32/socket_table.h"
#include "platform/win32/thread_record.h"
#include "platform/win32/windows_headers.h"

namespace plat {

namespace win32 {

// The life of one watched start, moved under the lock:
//   kArmed      watched for readability and shutdown
//   kEndOnly    its thread could not be started: watched for shutdown only
//   kCancelled  joinThread asked the watcher to drop it
//   kDropped    dropped without fn ever running: joinThread frees it
//   kStarting   the watcher is starting its thread
//   kThreaded   the thread runs fn (or has); joinThread joins it
//   kInline     fn runs on the watcher
//   kDone       fn has returned on the watcher: joinThread frees it
enum class StartState {
  kArmed,
  kEndOnly,
  kCancelled,
  kDropped,
  kStarting,
  kThreaded,
  kInline,
  kDone
};

struct Watcher;

struct DeferredStart {
  ThreadRecord *record;
  ThreadFn startFailed;
  Watcher *watcher;
  SocketEvents events;  // the hold on the socket's record while watched
  StartState state;
};

// Each socket takes two handles; one more is the watcher's control event.
constexpr int kPerWatcher = kSocketsPerWatcher;
static_assert(2 * kPerWatcher + 1 <= MAXIMUM_WAIT_OBJECTS);

// Made by startThreadOnReadable, freed by whoever joins its thread.
struct Watcher {
  HANDLE control;     // auto-reset: the entries changed
  ThreadHandle self;  // 0 until its starter stored it; it never leaves before
  int count;
  DeferredStart *entries[kPerWatcher];
  Watcher *next;
};

}  // namespace win32

namespace {

using win32::DeferredStart;
using win32::kPerWatcher;
using win32::StartState;
using win32::ThreadRecord;
using win32::Watcher;

struct Watches {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;  // any state moved
  Watcher *active = nullptr;                             // guarded by lock
  Watcher *left = nullptr;  // ended, to be joined; guarded by lock
  // Manual-reset, made with the first watch and kept: signalled while the
  // module unloads, when watchers start no threads.
  HANDLE withdraw = nullptr;  // written under lock, before any watcher reads
  bool stopped = false;       // guarded by lock; set with withdraw
};

// Constant-initialised: usable from any static constructor or destructor.
Watches gWatches;

class Hold {
 public:
  Hold() { AcquireSRWLockExclusive(&gWatches.lock); }
  ~Hold() { ReleaseSRWLockExclusive(&gWatches.lock); }
  Hold(const Hold &) = delete;
  Hold &operator=(const Hold &) = delete;
  void wait() {
    SleepConditionVariableSRW(&gWatches.changed, &gWatches.lock, INFINITE, 0);
  }
};

void moved() { WakeAllConditionVariable(&gWatches.changed); }

// Takes e off its watcher and gives up the hold on its socket. Under the
// lock, on the watcher's own thread (its wait uses the handles).
void unwatch(DeferredStart *e) {
  Watcher *w = e->watcher;
  for (int i = 0; i < w->count; ++i) {
    if (w->entries[i] == e) {
      w->entries[i] = w->entries[--w->count];
      break;
    }
  }
  e->watcher = nullptr;
  e->events = win32::SocketEvents();
}

void unlink(Watcher **list, Watcher *w) {
  for (Watcher **p = list; *p != nullptr; p = &(*p)->next) {
    if (*p == w) {
      *p = w->next;
      return;
    }
  }
}

void freeWatcher(Watcher *w) {
  CloseHandle(w->control);
  std::free(w);
}

// Joins the watchers that have ended. Without the lock.
void joinLeft() {
  Watcher *w;
  {
    Hold hold;
    w = gWatches.left;
    gWatches.left = nullptr;
  }
  while (w != nullptr) {
    Watcher *next = w->next;
    joinThread(w->self);
    freeWatcher(w);
    w = next;
  }
}

// The socket of e was found readable (or failed): its thread starts. On the
// watcher's thread, without the lock.
void startOwnThread(DeferredStart *e) {
  {
    Hold hold;
    if (e->state != StartState::kArmed) return;  // cancelled meanwhile
    if (gWatches.stopped) {
      // The module is unloading: no new thread; the unload's shutdown of
      // the socket ends it on this watcher.
      e->state = StartState::kEndOnly;
      moved();
      return;
    }
    e->state = StartState::kStarting;
  }
  const win32::Launch launched =
      win32::launchThread(e->record, gWatches.withdraw);
  {
    Hold hold;
    if (launched == win32::Launch::kRuns) {
      e->state = StartState::kThreaded;
      unwatch(e);
    } else {
      // A cancel waiting meanwhile drops it with the next look.
      e->state = StartState::kEndOnly;
    }
    moved();
  }
  if (launched == win32::Launch::kFailed) e->startFailed(e->record->arg);
}

// The socket of e was shut down or closed before it was readable: fn runs
// here and sees the end. Without the lock.
void runHere(DeferredStart *e) {
  {
    Hold hold;
    if (e->state != StartState::kArmed && e->state != StartState::kEndOnly)
      return;  // cancelled meanwhile
    e->state = StartState::kInline;
    unwatch(e);
  }
  // fn raises its thread's priority; the watcher keeps its own.
  const int priority = GetThreadPriority(GetCurrentThread());
  e->record->fn(e->record->arg);
  SetThreadPriority(GetCurrentThread(), priority);
  Hold hold;
  e->state = StartState::kDone;
  moved();
  // e may be freed by its joiner from the unlock on.
}

// What one signalled handle of e means.
void look(DeferredStart *e, bool wakeSignalled) {
  bool shut = wakeSignalled;
  if (!shut) {
    switch (e->events->waitReady(false, nullptr, 0)) {
      case win32::Readiness::kTimedOut:
        return;  // nothing a read waits for (FD_WRITE): still armed
      case win32::Readiness::kShut:
        shut = true;
        break;
      default:
        break;  // readable, or the socket failed: its thread tells
    }
  }
  if (shut) {
    runHere(e);
  } else {
    startOwnThread(e);
  }
}

void watch(void *arg) {
  auto *w = static_cast<Watcher *>(arg);
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  DeferredStart *owners[MAXIMUM_WAIT_OBJECTS];
  bool isWake[MAXIMUM_WAIT_OBJECTS];
  for (;;) {
    DWORD n = 0;
    {
      Hold hold;
      bool dropped = false;
      for (int i = 0; i < w->count;) {
        DeferredStart *e = w->entries[i];
        if (e->state == StartState::kCancelled) {
          e->state = StartState::kDropped;
          unwatch(e);  // moves the last entry to i
          dropped = true;
        } else {
          ++i;
        }
      }
      if (dropped) moved();
      if (w->count == 0 && w->self != 0) {
        unlink(&gWatches.active, w);
        w->next = gWatches.left;
        gWatches.left = w;
        moved();
        return;
      }
      handles[n] = w->control;
      owners[n++] = nullptr;
      for (int i = 0; i < w->count; ++i) {
        DeferredStart *e = w->entries[i];
        handles[n] = e->events->wakeEvent();
        isWake[n] = true;
        owners[n++] = e;
        if (e->state == StartState::kArmed) {
          handles[n] = e->events->networkEvent();
          isWake[n] = false;
          owners[n++] = e;
        }
      }
    }
    const DWORD signalled = WaitForMultipleObjects(n, handles, FALSE, INFINITE);
    if (signalled < WAIT_OBJECT_0 + 1 || signalled >= WAIT_OBJECT_0 + n)
      continue;  // the control event: the entries changed
    const DWORD i = signalled - WAIT_OBJECT_0;
    look(owners[i], isWake[i]);
  }
}

// A watcher with room for one more, 0 when every one is full. Under the lock.
Watcher *withRoom() {
  for (Watcher *w = gWatches.active; w != nullptr; w = w->next) {
    if (w->count < kPerWatcher) return w;
  }
  return nullptr;
}

}  // namespace

namespace win32 {

void joinDeferred(ThreadRecord *record) {
  DeferredStart *e = record->deferred;
  bool joinOwnThread = false;
  {
    Hold hold;
    for (;;) {
      const StartState s = e->state;
      if (s == StartState::kDropped || s == StartState::kDone) break;
      if (s == StartState::kThreaded) {
        joinOwnThread = true;
        break;
      }
      if (s == StartState::kArmed || s == StartState::kEndOnly) {
        e->state = StartState::kCancelled;
        SetEvent(e->watcher->control);
      }
      hold.wait();
    }
  }
  if (joinOwnThread) awaitThread(record);
  e->~DeferredStart();
  std::free(e);
  std::free(record);
}

}  // namespace win32

ThreadHandle startThreadOnReadable(Socket s, ThreadFn fn, ThreadFn startFailed,
                                   void *arg) {
  if (fn == nullptr || startFailed == nullptr) {
    win32::recordSystemError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  win32::SocketEvents events;
  if (s == kNoSocket || !win32::socketEvents(static_cast<SOCKET>(s), &events)) {
    win32::recordSystemError(ERROR_INVALID_HANDLE);
    return 0;
  }
  joinLeft();
  {
    Hold hold;
    if (gWatches.withdraw == nullptr) {
      gWatches.withdraw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (gWatches.withdraw == nullptr) {
        win32::recordSystemError(GetLastError());
        return 0;
      }
    }
  }
  // malloc, not operator new: tests that make operator new fail count the
  // driver's allocations only.
  auto *record = static_cast<ThreadRecord *>(std::malloc(sizeof(ThreadRecord)));
  void *place = std::malloc(sizeof(DeferredStart));
  if (record == nullptr || place == nullptr) {
    std::free(record);
    std::free(place);
    win32::recordSystemError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  *record = ThreadRecord{nullptr, nullptr, nullptr,          fn,
                         arg,     nullptr, win32::kStartOpen};
  auto *e = new (place)
      DeferredStart{record, startFailed, nullptr, events, StartState::kArmed};
  record->deferred = e;
  {
    Hold hold;
    if (Watcher *w = withRoom()) {
      e->watcher = w;
      w->entries[w->count++] = e;
      SetEvent(w->control);
      return reinterpret_cast<ThreadHandle>(record);
    }
  }
  // Every watcher is full: a new one, watching this socket from its start.
  auto *w = static_cast<Watcher *>(std::malloc(sizeof(Watcher)));
  HANDLE control = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ThreadHandle t = 0;
  if (w != nullptr && control != nullptr) {
    w->control = control;
    w->self = 0;
    w->count = 1;
    w->entries[0] = e;
    w->next = nullptr;
    e->watcher = w;
    t = startThread(&watch, w);
  } else {
    win32::recordSystemError(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (t == 0) {
    if (control != nullptr) CloseHandle(control);
    std::free(w);
    e->~DeferredStart();
    std::free(e);
    std::free(record);
    return 0;
  }
  {
    Hold hold;
    w->self = t;
    w->next = gWatches.active;
    gWatches.active = w;
  }
  SetEvent(w->control);
  return reinterpret_cast<ThreadHandle>(record);
}

void stopLateStarts() {
  Hold hold;
  gWatches.stopped = true;
  if (gWatches.withdraw != nullptr) SetEvent(gWatches.withdraw);
}

void endSocketWatches() {
  {
    Hold hold;
    // Every handle has been joined, so each watcher is about to see that it
    // watches nothing and leave. One that still watches would never leave:
    // a fault of the caller, not waited for.
    for (;;) {
      bool watching = false;
      for (Watcher *w = gWatches.active; w != nullptr; w = w->next)
        watching = watching || w->count > 0;
      assert(!watching && "a watched start was not joined");
      if (watching || gWatches.active == nullptr) break;
      hold.wait();
    }
  }
  joinLeft();
  // Ready for the next load's watches (a static build lives on).
  Hold hold;
  gWatches.stopped = false;
  if (gWatches.active == nullptr && gWatches.withdraw != nullptr) {
    CloseHandle(gWatches.withdraw);
    gWatches.withdraw = nullptr;
  }
}

}  // namespace plat
