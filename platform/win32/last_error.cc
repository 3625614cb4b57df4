// Two thread-local slots of the system's own (TlsAlloc), holding the values
// themselves: nothing is allocated per thread, so a host thread that called
// into the module leaves nothing behind when the module is unloaded before
// the thread ends.
#include "platform/win32/last_error.h"

#include "platform/event.h"
#include "platform/socket.h"
#include "platform/win32/windows_headers.h"

namespace plat {

namespace {

// Allocated before, and released after, every other static object of the
// module (init_priority), so that the driver's own teardown, which runs from
// static destructors, still records its errors.
struct ErrorSlots {
  ErrorSlots() : socketSlot(TlsAlloc()), systemSlot(TlsAlloc()) {}
  ~ErrorSlots() {
    if (socketSlot != TLS_OUT_OF_INDEXES) TlsFree(socketSlot);
    if (systemSlot != TLS_OUT_OF_INDEXES) TlsFree(systemSlot);
  }
  ErrorSlots(const ErrorSlots &) = delete;
  ErrorSlots &operator=(const ErrorSlots &) = delete;

  const DWORD socketSlot;
  const DWORD systemSlot;
};

ErrorSlots gSlots __attribute__((init_priority(101)));

void store(DWORD slot, std::uint32_t value) {
  if (slot == TLS_OUT_OF_INDEXES) return;
  // TlsSetValue leaves GetLastError alone on success.
  TlsSetValue(slot,
              reinterpret_cast<void *>(static_cast<std::uintptr_t>(value)));
}

std::uint32_t load(DWORD slot) {
  if (slot == TLS_OUT_OF_INDEXES) return 0;
  // TlsGetValue clears GetLastError on success; callers keep their own.
  const DWORD saved = GetLastError();
  const auto value = static_cast<std::uint32_t>(
      reinterpret_cast<std::uintptr_t>(TlsGetValue(slot)));
  SetLastError(saved);
  return value;
}

}  // namespace

namespace win32 {

void recordSystemError(std::uint32_t err) {
  store(gSlots.systemSlot, err);
  SetLastError(err);
}

void recordSocketError(std::int32_t code) {
  store(gSlots.socketSlot, static_cast<std::uint32_t>(code));
}

int failFromSystem() { return failWith(WSAGetLastError()); }

int failWith(std::int32_t code) {
  recordSocketError(code);
  return kSocketError;
}

}  // namespace win32

std::int32_t lastSocketError() {
  return static_cast<std::int32_t>(load(gSlots.socketSlot));
}

void setLastSocketError(std::int32_t code) { win32::recordSocketError(code); }

std::uint32_t lastSystemError() { return load(gSlots.systemSlot); }

}  // namespace plat
