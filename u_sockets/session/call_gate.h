// CallGate: the part of a session's life that host calls see. It admits
// calls, lets one read and one write run at a time, wakes the calls inside
// when the session is closed or the module unloaded, and waits for them to
// leave before anyone takes the session apart. It also owns what must not
// happen while another call may still use the data socket: releasing a
// dropped data socket waits for the last call to leave.
//
// States of a gate, moved only forward (a gate never reopens; a debug
// build stops at any other move):
//
//   open       calls are admitted. Entered at construction.
//   closing    close has begun. The closing host thread moves the gate here
//              (close), right after it removed the handle from the handle
//              registry, so no new call can find the session. The calls
//              inside are woken and close waits, without a bound, until the
//              last has left; then it takes the session apart.
//   unloading  the module is being unloaded. The unloading thread moves the
//              gate here (beginUnload) while the handle is still listed, so
//              a call that finds it is refused (ZT_BAD_SESSION); drainUntil
//              then waits for the calls inside, up to the unload's bound,
//              before the tree (and the session with it) is deleted.
//
// A woken call leaves as soon as it can: its socket waits return (the data
// socket is stopped in both directions), a commander waiting for a client
// returns (the wake event is signalled; the listening socket is not
// touched, since stopping one does not wake a wait on it everywhere), and a
// call waiting for its turn in a direction gives up with ZT_NO_CONNECTION.
//
// Per direction: reads of one session are serialised with each other and
// writes with each other, so that each read delivers one contiguous piece
// of the stream and each write goes out whole; a write can still proceed
// while a read waits, as hosts write on one thread and read on another.
// Waiting for the turn counts against the call's own deadline (ZT_TIMEOUT when
// it passes first). Driver commands and installSrq take no turn.
//
// Lock order, for the whole driver (the one place it is written; the
// headers of the other locks point here). A lock may be taken while those
// above it are held, never one above it:
//
//   1. ModuleState::drainMutex     (unload's wait for opens and closes)
//   2. ModuleState::lock           the module lock (tree, entry counts)
//   3. HandleRegistry shard lock   (a handle's lookup and admission)
//   4. CallGate::lock_             a session's gate lock (below)
//   5. the platform layer's own    leaves, taken inside platform calls made
//      locks                       under the gate's lock: sockShutdown and
//                                  sockClose take the Win32 socket table's
//                                  lock, setEvent the POSIX event's mutex.
//                                  They hold nothing else and wait for
//                                  nothing, so the gate's lock is never
//                                  held across a wait for another thread.
//
// Leaves outside that line, each held only around a few lines of its own
// and with nothing taken inside it: a session's srqLock (released before
// the SRQ handler runs), the listener registry's mutex (a finished thread
// hands in its handle; joins are made outside it), and the report's
// local-time and log-sink registration mutexes.
//
// clang's thread-safety analysis checks lock order (acquired_after,
// acquired_before) only in its beta mode, and only where one function body
// takes both locks itself: it does not follow a lock held by a caller into
// a callee that takes the next one. Each lock above is taken inside its own
// object's functions and no function takes two of them, so annotations
// would check nothing; the order is kept here in words, and the analysis
// checks what each lock guards.
//
// Ownership: a member of its Session; destroyed with it, after every call
// has left.
#ifndef ZTSOCK_SESSION_CALL_GATE_H
#define ZTSOCK_SESSION_CALL_GATE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/event.h"
#include "platform/socket.h"
#include "platform/thread_annotations.h"
#include "u_sockets/diag/status.h"
#include "u_sockets/session/session_sockets.h"

namespace zt {

class CallGate {
 public:
  enum class Direction { kNone, kRead, kWrite };

  // sockets: the session's sockets, whose data socket the gate stops on a
  // wake and, through their owner, takes away and releases on a drop.
  explicit CallGate(SessionSockets &sockets);
  // Releases the sockets whose release was deferred, and the wake event.
  ~CallGate();
  CallGate(const CallGate &) = delete;
  CallGate &operator=(const CallGate &) = delete;

  // Creates the wake event (commander sessions, which wait on it for a
  // client). Without it (not created, or creation failed) such a wait looks
  // for a wake request every kWakePollMs.
  void createWakeEvent();
  static constexpr std::int32_t kWakePollMs = 128;

  // ---- admission (host threads)
  // Admits a call: false once the gate has left the open state. Takes no
  // lock of the gate's: the handle registry calls it with the handle's
  // shard lock held, which orders it against close's removal of the handle
  // and against beginUnload (made under the same shard lock).
  bool enter();
  // Waits for the call's turn in a direction within its deadline: ZT_OK,
  // ZT_TIMEOUT when the deadline passes first, ZT_NO_CONNECTION when the
  // call is woken first. kNone returns ZT_OK at once.
  StatusCode takeTurn(Direction d, std::uint32_t deadline) ZT_EXCLUDES(lock_);
  // Ends the turn that takeTurn gave (before the call leaves).
  void endTurn(Direction d) ZT_EXCLUDES(lock_);
  // The call is over. The last call out releases the deferred sockets and
  // tells a waiting close or unload.
  void leave() ZT_EXCLUDES(lock_);

  // ---- the end (the closing or unloading thread)
  // Moves an open gate to closing, wakes the calls inside and waits until
  // every one has left. Call it after the handle left the registry.
  void closeAndDrain() ZT_EXCLUDES(lock_);
  // Moves an open gate to unloading and wakes the calls inside (no wait).
  void beginUnload() ZT_EXCLUDES(lock_);
  // Waits until every call has left or tick deadline has passed (0: no
  // bound). true when none is left.
  bool drainUntil(std::uint32_t deadline) ZT_EXCLUDES(lock_);

  // ---- the data socket beside other calls (any call inside the session)
  // Whether close or unload has asked the calls to leave.
  bool wakeRequested() ZT_EXCLUDES(lock_);
  // The wake event: signalled once the calls are asked to leave. -1 / 0
  // when there is none (see createWakeEvent).
  plat::EventHandle wakeEvent() const { return wake_; }
  // Takes the data socket away and stops it (waking any other call still
  // waiting on it); releases it at once, or, while other calls are inside,
  // when the last of them leaves, so that no call ever uses a descriptor
  // number the system has handed out again.
  void dropDataSocket() ZT_EXCLUDES(lock_);
  // Installs an accepted socket as the data socket, stopping it at once when
  // the calls have already been asked to leave.
  void adoptDataSocket(plat::Socket s) ZT_EXCLUDES(lock_);
  // Calls inside right now (for tests and the unload's report).
  int callsInProgress();

 private:
  enum class State { kOpen, kClosing, kUnloading };

  // The gate's lock: a plain mutex with a condition variable beside it
  // rather than a critical section with std::condition_variable_any, which
  // allocates, and a session's construction allocates nothing beyond
  // itself. Hold is its scoped holder, for the thread-safety analysis.
  class ZT_CAPABILITY("mutex") GateLock {
   public:
    std::mutex mutex;
  };
  class ZT_SCOPED_CAPABILITY Hold {
   public:
    explicit Hold(GateLock &lock) ZT_ACQUIRE(lock) : held(lock.mutex) {}
    ~Hold() ZT_RELEASE() {}
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
    std::unique_lock<std::mutex> held;
  };

  // Waits once on changed_ until woken or until the tick deadline (0: no
  // bound). false, without waiting, once the deadline has passed.
  bool waitOnce(Hold &hold, std::uint32_t deadline) ZT_REQUIRES(lock_);
  void wakeLocked() ZT_REQUIRES(lock_);
  // The one move out of kOpen (to kClosing or kUnloading). A debug build
  // stops at a second one; a release build keeps the first.
  void leaveOpen(State next) ZT_REQUIRES(lock_);
  void closeDeferredLocked() ZT_REQUIRES(lock_);

  SessionSockets &sockets_;
  // Written by createWakeEvent before the session is shared, then only read.
  plat::EventHandle wake_ = plat::kEventNotCreated;

  GateLock lock_;
  // Signalled when a turn ends, when the calls are woken and when the last
  // call leaves a gate that is no longer open.
  std::condition_variable changed_;
  bool woken_ ZT_GUARDED_BY(lock_) = false;
  // The fast path of a call takes the gate's lock once, to leave; these
  // are atomics so that entering and taking or ending a free turn need it
  // not. state_ changes under lock_ (and, towards unloading, under the
  // handle's shard lock as well); enter reads it under the shard lock.
  // calls_ grows in enter and shrinks only under lock_, so a drain that
  // waits under lock_ never misses the last leave (and the last leaver is
  // done with the gate before the drain can see 0). A turn is taken by
  // exchanging its flag; a waiter counts itself in waiters_ before it looks
  // at the flag, and endTurn looks at waiters_ after clearing the flag, so
  // one of the two always sees the other.
  std::atomic<State> state_{State::kOpen};
  std::atomic<int> calls_{0};
  std::atomic<int> waiters_{0};  // in takeTurn, closeAndDrain, drainUntil
  std::atomic<bool> readBusy_{false};
  std::atomic<bool> writeBusy_{false};
  // Dropped data sockets whose release waits for the calls inside.
  std::vector<plat::Socket> deferredCloses_ ZT_GUARDED_BY(lock_);
};

}  // namespace zt

#endif
