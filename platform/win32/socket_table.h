// What the layer keeps for each socket it created (a SocketRecord): the
// event Windows Sockets signals for the socket's network events
// (WSAEventSelect), the event that sockShutdown signals to wake the socket's
// waiters, the blocking mode the driver asked for, and the readiness the
// socket's network events have told and no call has used up yet.
//
// Why every socket is associated with an event for its whole life: the
// driver waits on an event together with a socket, which Windows Sockets 1.1
// cannot do (select takes sockets only); WSAEventSelect (Windows Sockets 2)
// turns the socket's readiness into an event that WaitForMultipleObjects
// waits on beside the driver's own. The association also makes the socket
// non-blocking for the system, so blocking calls are served here: the call
// is tried, and while it would block the layer waits on the socket's events
// (and its wake event, which is also how a shutdown wakes a blocked accept,
// something shutdown() of a listening socket does not do on Windows). A
// receive that waits for its bytes (sockRecvWithin) is an overlapped
// receive instead, waited for with the wake event: it needs no readiness at
// all (socket.cc says why it is cheaper).
//
// The rule of the waits (how a wait sleeps): readiness is never asked of
// the system by a poll (a zero-time select on a socket associated with an
// event signals the event again, under wine at least, so a wait built on it
// wakes thousands of times a second). A wait reads and resets the socket's
// recorded network events with WSAEnumNetworkEvents, adds them to the
// record's `pending` bits and sleeps on the event when none of them is what
// it waits for. Windows Sockets records an event once and not again until
// the call that re-enables it, so a bit stays pending until that call:
//   FD_READ    recv, WSARecv cleared just before each receive; the system
//                           records it again when data is left or comes
//   FD_ACCEPT  accept       cleared just before each accept, likewise
//   FD_WRITE   send         cleared just before each send and set again when
//                           the send did not block (the system records it
//                           only after a send that would have blocked)
//   FD_CONNECT  the connect  read by the connect's own wait, then spent:
//                           once the connect has succeeded it is never
//                           pending again (else every later write wait
//                           would answer at once, and a send to a peer that
//                           does not read would spin instead of waiting)
//   FD_CLOSE    never re-enabled: it stays pending for the socket's life
// Clearing before the call, never after it, is what keeps a wake-up from
// being lost: whatever the system records after the call is harvested by a
// later wait, so a bit can at worst be pending when the condition has
// passed (the call then answers "would block" and the caller waits again),
// never be missing when it holds. Several threads may wait on one socket (a
// read and a write); a wait that harvests bits while another waits signals
// the event again, once, so the other looks at the new bits.
//
// The table maps sockets to their records, guarded by one slim lock; it
// grows with the sockets (no fixed number of slots; memory bounds it), and a
// socket it cannot record for lack of memory is refused as "no buffer
// space".
#ifndef ZTSOCK_PLATFORM_WIN32_SOCKET_TABLE_H
#define ZTSOCK_PLATFORM_WIN32_SOCKET_TABLE_H

#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/win32/windows_headers.h"

namespace plat::win32 {

enum class Readiness { kReady, kShut, kExtra, kTimedOut, kFailed };

// What is left of a wait's limit of timeoutMs begun at start (a
// GetTickCount64 reading), as a wait takes it: INFINITE for no limit
// (negative), 0 once the limit has passed.
inline DWORD limitLeft(ULONGLONG start, std::int32_t timeoutMs) {
  if (timeoutMs < 0) return INFINITE;
  const ULONGLONG spent = GetTickCount64() - start;
  const auto limit = static_cast<ULONGLONG>(timeoutMs);
  return spent >= limit ? 0 : static_cast<DWORD>(limit - spent);
}

// One socket's events and readiness. Owned by counted holds: the table's
// own and one per call that uses the socket (SocketEvents); the last hold
// closes the events and frees the record. Any thread. Allocated with
// malloc, not operator new: tests that make operator new fail count the
// driver's own allocations only.
class SocketRecord {
 public:
  // A record holding one count (the table's); null without memory.
  static SocketRecord *create(SOCKET s, HANDLE network, HANDLE wake);
  SocketRecord(const SocketRecord &) = delete;
  SocketRecord &operator=(const SocketRecord &) = delete;

  void hold() { holds_.fetch_add(1, std::memory_order_relaxed); }
  void release();

  SOCKET socket() const { return socket_; }
  bool nonBlocking() const {
    return nonBlocking_.load(std::memory_order_relaxed);
  }
  void setNonBlocking(bool on) {
    nonBlocking_.store(on, std::memory_order_relaxed);
  }

  // Signals the wake event (never reset): every wait on the socket ends.
  void wake() {
    shut_.store(true, std::memory_order_release);
    SetEvent(wake_);
  }
  // true once woken (asked of memory, not of the system: every send asks).
  bool isShut() const { return shut_.load(std::memory_order_acquire); }
  // The two events a watcher waits on together with other sockets' (see
  // socket_thread.cc); a wait must still ask waitReady what they meant.
  // The wake event is also what the layer's own receives wait on.
  HANDLE networkEvent() const { return network_; }
  HANDLE wakeEvent() const { return wake_; }
  // The socket is about to be closed: no wait harvests its network events
  // from now on (the system may give its handle value to a new socket at
  // once), and every wait ends.
  void retire();

  // Forgets the pending bits (FD_...) a re-enabling call is about to use up;
  // called just before that call (see the rule above).
  void consume(long bits) {
    pending_.fetch_and(~bits, std::memory_order_acq_rel);
  }
  // Marks bits pending that the layer knows hold without the system telling
  // (the socket can be written after a send that did not block).
  void note(long bits) { pending_.fetch_or(bits, std::memory_order_acq_rel); }
  // Bits that mean nothing from now on: cleared, and left out of every
  // later harvest (FD_CONNECT once the connect has succeeded).
  void spend(long bits) {
    spent_.fetch_or(bits, std::memory_order_acq_rel);
    consume(bits);
  }

  // Waits until the socket can be read (or accepted on, or has been closed
  // by the peer) or written (or has finished connecting, or failed to),
  // until it is shut down, or until extra (if not null) is signalled, for
  // at most timeoutMs ms (negative: no limit). extra wins over the socket,
  // shutdown over readiness. kFailed records the socket error.
  Readiness waitReady(bool forWrite, HANDLE extra, std::int32_t timeoutMs);

  // Whether the socket was closed (retire()): its handle may already name
  // another socket.
  bool isRetired();

  // The event for one overlapped receive on the socket (manual reset),
  // taken for the receive's duration and given back after it: the record
  // keeps one, so that a receive costs no event creation; a second receive
  // at the same time gets one of its own. null without resources.
  HANDLE takeReceiveEvent();
  void giveBackReceiveEvent(HANDLE event);

  // The error the connect's network event carried (0: none, or not yet).
  int connectError() const {
    return connectError_.load(std::memory_order_acquire);
  }

 private:
  SocketRecord(SOCKET s, HANDLE network, HANDLE wake);
  ~SocketRecord();

  // The harvest's answer when the socket was retired.
  static constexpr long kRetired = -1;
  // Reads and resets the recorded network events into pending_; the pending
  // bits afterwards, or kRetired.
  long harvest();

  // Fixed at construction.
  const SOCKET socket_;
  const HANDLE network_;  // signalled by WSAEventSelect
  const HANDLE wake_;     // signalled by wake(), never reset

  std::atomic<int> holds_{1};
  std::atomic<bool> nonBlocking_{false};
  std::atomic<bool> shut_{false};  // set by wake(), before the event
  std::atomic<long> pending_{0};   // FD_... bits, see the rule above
  std::atomic<long> spent_{0};     // FD_... bits no harvest adds any more
  std::atomic<int> connectError_{0};
  std::atomic<int> waiters_{0};                // threads inside waitReady
  std::atomic<HANDLE> receiveEvent_{nullptr};  // the kept one, or null
  // Makes read-and-add one step, so that a wait that harvests nothing new
  // sees what a concurrent harvest found; and orders harvests before the
  // retirement.
  SRWLOCK harvestLock_ = SRWLOCK_INIT;
  bool retired_ = false;  // guarded by harvestLock_
};

// A counted hold on a record: what a call holds of its socket while it
// runs, so that the events stay valid when another thread closes the socket
// meanwhile (the close wakes the call). Copyable; empty when default-made.
class SocketEvents {
 public:
  SocketEvents() = default;
  explicit SocketEvents(SocketRecord *r) : r_(r) {
    if (r_ != nullptr) r_->hold();
  }
  SocketEvents(const SocketEvents &other) : SocketEvents(other.r_) {}
  SocketEvents &operator=(SocketEvents other) {
    std::swap(r_, other.r_);
    return *this;
  }
  ~SocketEvents() {
    if (r_ != nullptr) r_->release();
  }
  SocketRecord *operator->() const { return r_; }

 private:
  SocketRecord *r_ = nullptr;
};

// Creates the record of a new socket and associates the socket with its
// network event. false with the socket error recorded on failure (the socket
// itself is left to the caller).
bool adoptSocket(SOCKET s);
// Removes the record from the table and wakes the calls that still hold it.
// Unknown sockets are ignored.
void forgetSocket(SOCKET s);
// The record of s; false (socket error 10038) for a socket the layer did
// not create.
bool socketEvents(SOCKET s, SocketEvents *out);

}  // namespace plat::win32

#endif
