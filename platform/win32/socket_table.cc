#include "platform/win32/socket_table.h"

#include <cstdint>

#include "platform/socket_errors.h"
#include "platform/win32/last_error.h"

namespace plat::win32 {

namespace {

struct Record {
  SOCKET key;  // kFree or kRemoved when the slot holds no socket
  HANDLE network;
  HANDLE wake;
  bool nonBlocking;
};

constexpr SOCKET kFree = 0;
constexpr SOCKET kRemoved = INVALID_SOCKET;
// Far more sockets than the driver ever has open at once (two or three per
// session); open addressing keeps a lookup short while the table is sparse.
constexpr std::size_t kSlots = 4096;

SRWLOCK gLock = SRWLOCK_INIT;
Record gRecords[kSlots];

std::size_t home(SOCKET s) {
  // Socket handles are multiples of four.
  return (static_cast<std::size_t>(s) >> 2) % kSlots;
}

// The slot of s, or null. Caller holds gLock.
Record *find(SOCKET s) {
  std::size_t i = home(s);
  for (std::size_t n = 0; n < kSlots; ++n, i = (i + 1) % kSlots) {
    if (gRecords[i].key == s) return &gRecords[i];
    if (gRecords[i].key == kFree) return nullptr;
  }
  return nullptr;
}

// Every event a wait of this layer may be for.
constexpr long kNetworkEvents =
    FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

}  // namespace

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
  // replaces it with the socket's own.
  if (WSAEventSelect(s, network, kNetworkEvents) == SOCKET_ERROR) {
    failFromSystem();
    CloseHandle(network);
    CloseHandle(wake);
    return false;
  }
  AcquireSRWLockExclusive(&gLock);
  Record *slot = nullptr;
  std::size_t i = home(s);
  for (std::size_t n = 0; n < kSlots; ++n, i = (i + 1) % kSlots) {
    if (gRecords[i].key == kFree || gRecords[i].key == kRemoved) {
      slot = &gRecords[i];
      break;
    }
  }
  if (slot != nullptr) *slot = Record{s, network, wake, false};
  ReleaseSRWLockExclusive(&gLock);
  if (slot == nullptr) {
    WSAEventSelect(s, nullptr, 0);
    CloseHandle(network);
    CloseHandle(wake);
    failWith(kSockTooManyOpen);
    return false;
  }
  return true;
}

void forgetSocket(SOCKET s) {
  HANDLE network = nullptr, wake = nullptr;
  AcquireSRWLockExclusive(&gLock);
  if (Record *r = find(s)) {
    network = r->network;
    wake = r->wake;
    *r = Record{kRemoved, nullptr, nullptr, false};
  }
  ReleaseSRWLockExclusive(&gLock);
  if (network != nullptr) CloseHandle(network);
  if (wake != nullptr) CloseHandle(wake);
}

bool socketEvents(SOCKET s, SocketEvents *out) {
  bool known = false;
  if (s != kFree && s != kRemoved) {
    AcquireSRWLockShared(&gLock);
    if (const Record *r = find(s)) {
      *out = SocketEvents{r->network, r->wake, r->nonBlocking};
      known = true;
    }
    ReleaseSRWLockShared(&gLock);
  }
  if (!known) failWith(kSockNotSocket);
  return known;
}

bool setNonBlocking(SOCKET s, bool nonBlocking) {
  AcquireSRWLockExclusive(&gLock);
  Record *r = find(s);
  if (r != nullptr) r->nonBlocking = nonBlocking;
  ReleaseSRWLockExclusive(&gLock);
  return r != nullptr;
}

bool wakeSocket(SOCKET s) {
  AcquireSRWLockShared(&gLock);
  const Record *r = find(s);
  if (r != nullptr) SetEvent(r->wake);
  ReleaseSRWLockShared(&gLock);
  return r != nullptr;
}

bool isShut(const SocketEvents &events) {
  return WaitForSingleObject(events.wake, 0) == WAIT_OBJECT_0;
}

Readiness waitReady(SOCKET s, const SocketEvents &events, bool forWrite,
                    HANDLE extra, std::int32_t timeoutMs) {
  const ULONGLONG start = GetTickCount64();
  // A write wait re-checks now and then: Windows Sockets signals that a
  // socket can be written again only after a send that would have blocked,
  // so room that came without one is seen by the check alone.
  constexpr DWORD kWriteRecheckMs = 50;
  for (;;) {
    if (extra != nullptr && WaitForSingleObject(extra, 0) == WAIT_OBJECT_0) {
      return Readiness::kExtra;
    }
    if (isShut(events)) return Readiness::kShut;
    // Reset first, then look: whatever happens after the look signals the
    // event again, so nothing is missed between the two.
    ResetEvent(events.network);
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval now = {0, 0};
    const int n = select(0, forWrite ? nullptr : &ready,
                         forWrite ? &ready : nullptr, &failed, &now);
    if (n == SOCKET_ERROR) {
      failFromSystem();
      return Readiness::kFailed;
    }
    // A failed connect counts as ready: the next call reports the cause.
    if (n > 0) return Readiness::kReady;

    DWORD limit = INFINITE;
    if (timeoutMs >= 0) {
      const ULONGLONG spent = GetTickCount64() - start;
      if (spent >= static_cast<ULONGLONG>(timeoutMs)) {
        return Readiness::kTimedOut;
      }
      limit = static_cast<DWORD>(static_cast<ULONGLONG>(timeoutMs) - spent);
    }
    if (forWrite && limit > kWriteRecheckMs) limit = kWriteRecheckMs;
    HANDLE handles[3];
    DWORD count = 0;
    if (extra != nullptr) handles[count++] = extra;
    handles[count++] = events.wake;
    handles[count++] = events.network;
    const DWORD r = WaitForMultipleObjects(count, handles, FALSE, limit);
    if (r == WAIT_FAILED) {
      recordSystemError(GetLastError());
      failWith(kSockBadHandle);
      return Readiness::kFailed;
    }
    // Signalled or a recheck: the top of the loop tells which.
  }
}

}  // namespace plat::win32
