#include "platform/win32/socket_table.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform/socket_errors.h"
#include "platform/win32/last_error.h"

namespace plat::win32 {

namespace {

// Every event a wait of this layer may be for.
constexpr long kNetworkEvents =
    FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
// What ends a wait of each kind. A closed connection ends both: the next
// call reports it.
constexpr long kReadEvents = FD_READ | FD_ACCEPT | FD_CLOSE;
constexpr long kWriteEvents = FD_WRITE | FD_CONNECT | FD_CLOSE;

// The open-addressing table of records (linear probing, no tombstones: a
// removal shifts the run behind it back). Plain storage with no destructor:
// the driver's own teardown runs from static destructors and closes its
// sockets there, so the table must outlive every one of them; the slot
// array is freed whenever the last socket is forgotten, so an unload with
// every socket closed leaves nothing behind.
struct Table {
  SocketRecord **slots;  // capacity entries, null when free
  std::size_t capacity;  // 0 or a power of two
  std::size_t count;
};

constexpr std::size_t kFirstCapacity = 64;

SRWLOCK gLock = SRWLOCK_INIT;
Table gTable;  // guarded by gLock

std::size_t home(SOCKET s, std::size_t capacity) {
  // Socket handles are multiples of four; the multiplication spreads
  // consecutive handles over the table.
  const auto h =
      static_cast<std::uint32_t>(static_cast<std::uintptr_t>(s) >> 2);
  return (h * 2654435761u) & (capacity - 1);
}

// The slot index of s, or capacity when absent. Caller holds gLock.
std::size_t find(SOCKET s) {
  if (gTable.capacity == 0) return 0;
  const std::size_t mask = gTable.capacity - 1;
  for (std::size_t i = home(s, gTable.capacity);; i = (i + 1) & mask) {
    SocketRecord *r = gTable.slots[i];
    if (r == nullptr) return gTable.capacity;
    if (r->socket() == s) return i;
  }
}

void place(SocketRecord **slots, std::size_t capacity, SocketRecord *r) {
  std::size_t i = home(r->socket(), capacity);
  while (slots[i] != nullptr) i = (i + 1) & (capacity - 1);
  slots[i] = r;
}

// Room for one more record, keeping the table at most half full. false
// without memory. Caller holds gLock exclusively.
bool reserveOne() {
  if ((gTable.count + 1) * 2 <= gTable.capacity) return true;
  const std::size_t capacity =
      gTable.capacity == 0 ? kFirstCapacity : gTable.capacity * 2;
  auto **slots = static_cast<SocketRecord **>(
      std::calloc(capacity, sizeof(SocketRecord *)));
  if (slots == nullptr) return false;
  for (std::size_t i = 0; i < gTable.capacity; ++i) {
    if (gTable.slots[i] != nullptr) place(slots, capacity, gTable.slots[i]);
  }
  std::free(gTable.slots);
  gTable.slots = slots;
  gTable.capacity = capacity;
  return true;
}

// Removes the record at slot i and returns it. Caller holds gLock
// exclusively.
SocketRecord *removeAt(std::size_t i) {
  SocketRecord *const removed = gTable.slots[i];
  const std::size_t mask = gTable.capacity - 1;
  gTable.slots[i] = nullptr;
  // Backward shift: move each record of the run behind the hole into it
  // when its home does not lie between the hole and itself.
  for (std::size_t j = (i + 1) & mask; gTable.slots[j] != nullptr;
       j = (j + 1) & mask) {
    const std::size_t h = home(gTable.slots[j]->socket(), gTable.capacity);
    const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
    if (!stays) {
      gTable.slots[i] = gTable.slots[j];
      gTable.slots[j] = nullptr;
      i = j;
    }
  }
  if (--gTable.count == 0) {
    std::free(gTable.slots);
    gTable = Table{nullptr, 0, 0};
  }
  return removed;
}

}  // namespace

// ------------------------------------------------------------------ record

SocketRecord *SocketRecord::create(SOCKET s, HANDLE network, HANDLE wake) {
  void *memory = std::malloc(sizeof(SocketRecord));
  return memory == nullptr ? nullptr
                           : new (memory) SocketRecord(s, network, wake);
}

SocketRecord::SocketRecord(SOCKET s, HANDLE network, HANDLE wake)
    : socket_(s), network_(network), wake_(wake) {}

SocketRecord::~SocketRecord() {
  CloseHandle(network_);
  CloseHandle(wake_);
  if (HANDLE kept = receiveEvent_.load(std::memory_order_acquire)) {
    CloseHandle(kept);
  }
}

bool SocketRecord::isRetired() {
  AcquireSRWLockShared(&harvestLock_);
  const bool retired = retired_;
  ReleaseSRWLockShared(&harvestLock_);
  return retired;
}

HANDLE SocketRecord::takeReceiveEvent() {
  HANDLE e = receiveEvent_.exchange(nullptr, std::memory_order_acq_rel);
  return e != nullptr ? e : CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

void SocketRecord::giveBackReceiveEvent(HANDLE event) {
  HANDLE none = nullptr;
  if (!receiveEvent_.compare_exchange_strong(none, event,
                                             std::memory_order_acq_rel)) {
    CloseHandle(event);
  }
}

void SocketRecord::release() {
  if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    this->~SocketRecord();
    std::free(this);
  }
}

void SocketRecord::retire() {
  AcquireSRWLockExclusive(&harvestLock_);
  retired_ = true;
  ReleaseSRWLockExclusive(&harvestLock_);
  wake();
}

long SocketRecord::harvest() {
  AcquireSRWLockExclusive(&harvestLock_);
  if (retired_) {
    ReleaseSRWLockExclusive(&harvestLock_);
    return kRetired;
  }
  WSANETWORKEVENTS recorded;
  long fresh = 0;
  if (WSAEnumNetworkEvents(socket_, network_, &recorded) == 0) {
    fresh = recorded.lNetworkEvents & kNetworkEvents &
            ~spent_.load(std::memory_order_acquire);
    if ((fresh & FD_CONNECT) != 0) {
      connectError_.store(recorded.iErrorCode[FD_CONNECT_BIT],
                          std::memory_order_release);
    }
  } else {
    // The socket cannot tell (it is being closed by another thread, which
    // then wakes this wait). Counted as closed, so that the wait ends and
    // the next call reports what happened.
    fresh = FD_CLOSE;
  }
  const long pending =
      pending_.fetch_or(fresh, std::memory_order_acq_rel) | fresh;
  // The system reset the event: another waiter must look at what was found
  // here, or it would sleep through it.
  if (fresh != 0 && waiters_.load(std::memory_order_acquire) > 1) {
    SetEvent(network_);
  }
  ReleaseSRWLockExclusive(&harvestLock_);
  return pending;
}

Readiness SocketRecord::waitReady(bool forWrite, HANDLE extra,
                                  std::int32_t timeoutMs) {
  const long wanted = forWrite ? kWriteEvents : kReadEvents;
  const ULONGLONG start = timeoutMs >= 0 ? GetTickCount64() : 0;
  struct Waiting {
    std::atomic<int> &waiters;
    explicit Waiting(std::atomic<int> &w) : waiters(w) {
      waiters.fetch_add(1, std::memory_order_acq_rel);
    }
    ~Waiting() { waiters.fetch_sub(1, std::memory_order_acq_rel); }
  } waiting(waiters_);

  HANDLE handles[3];
  DWORD count = 0;
  if (extra != nullptr) handles[count++] = extra;
  const DWORD wakeIndex = count;
  handles[count++] = wake_;
  const DWORD networkIndex = count;
  handles[count++] = network_;
  for (;;) {
    if (isShut()) return Readiness::kShut;
    // What earlier harvests found answers without asking the system, unless
    // extra (which wins) must be looked at too. The network event is
    // signalled exactly while the system has records not yet harvested, so
    // the wait below returns at once for those and sleeps otherwise.
    const bool readyNow =
        (pending_.load(std::memory_order_acquire) & wanted) != 0;
    if (readyNow && extra == nullptr) return Readiness::kReady;
    const DWORD limit = readyNow ? 0 : limitLeft(start, timeoutMs);
    const bool lastLook = limit == 0;
    // The lowest signalled index answers: extra wins, then the wake.
    const DWORD signalled =
        WaitForMultipleObjects(count, handles, FALSE, limit);
    if (signalled == WAIT_FAILED) {
      recordSystemError(GetLastError());
      failWith(kSockBadHandle);
      return Readiness::kFailed;
    }
    if (extra != nullptr && signalled == WAIT_OBJECT_0)
      return Readiness::kExtra;
    if (signalled == WAIT_OBJECT_0 + wakeIndex) return Readiness::kShut;
    if (signalled == WAIT_OBJECT_0 + networkIndex && harvest() == kRetired) {
      return Readiness::kShut;
    }
    if ((pending_.load(std::memory_order_acquire) & wanted) != 0) {
      return Readiness::kReady;
    }
    if (lastLook) return Readiness::kTimedOut;
    // Records that held nothing wanted, or the limit: look again.
  }
}

// ------------------------------------------------------------------- table

bool adoptSocket(SOCKET s) {
  HANDLE network = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (network == nullptr || wake == nullptr) {
    if (network != nullptr) CloseHandle(network);
    if (wake != nullptr) CloseHandle(wake);
    failWith(kSockNoBuffers);
    return false;
  }
  // An accepted socket starts with its listener's association; this
  // replaces it with the socket's own (and records at once what already
  // holds, such as an accepted socket's room to write).
  if (WSAEventSelect(s, network, kNetworkEvents) == SOCKET_ERROR) {
    failFromSystem();
    CloseHandle(network);
    CloseHandle(wake);
    return false;
  }
  SocketRecord *record = SocketRecord::create(s, network, wake);
  bool placed = false;
  if (record != nullptr) {
    AcquireSRWLockExclusive(&gLock);
    if (reserveOne()) {
      place(gTable.slots, gTable.capacity, record);
      ++gTable.count;
      placed = true;
    }
    ReleaseSRWLockExclusive(&gLock);
  }
  if (!placed) {
    WSAEventSelect(s, nullptr, 0);
    if (record != nullptr) {
      record->release();  // closes both events
    } else {
      CloseHandle(network);
      CloseHandle(wake);
    }
    failWith(kSockNoBuffers);
    return false;
  }
  return true;
}

void forgetSocket(SOCKET s) {
  SocketRecord *removed = nullptr;
  AcquireSRWLockExclusive(&gLock);
  const std::size_t i = find(s);
  if (i < gTable.capacity) removed = removeAt(i);
  ReleaseSRWLockExclusive(&gLock);
  if (removed != nullptr) {
    removed->retire();
    removed->release();
  }
}

bool socketEvents(SOCKET s, SocketEvents *out) {
  bool known = false;
  if (s != 0 && s != INVALID_SOCKET) {
    AcquireSRWLockShared(&gLock);
    const std::size_t i = find(s);
    if (i < gTable.capacity) {
      *out = SocketEvents(gTable.slots[i]);
      known = true;
    }
    ReleaseSRWLockShared(&gLock);
  }
  if (!known) failWith(kSockNotSocket);
  return known;
}

}  // namespace plat::win32
