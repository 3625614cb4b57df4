// Manual-reset events are the kernel's own (CreateEvent with manual reset):
// the handle value is the event handle, never 0 or -1 for a live event. The
// wait on an event together with a socket uses the socket's network event
// (socket_table.h), so both are one WaitForMultipleObjects.
#include "platform/event.h"

#include "platform/shared/fault_state.h"
#include "platform/socket_errors.h"
#include "platform/win32/last_error.h"
#include "platform/win32/socket_table.h"
#include "platform/win32/windows_headers.h"

namespace plat {

namespace {

bool live(EventHandle e) { return isLiveEvent(e); }

HANDLE handleOf(EventHandle e) { return reinterpret_cast<HANDLE>(e); }

DWORD limitOf(std::int32_t timeoutMs) {
  return timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
}

WaitResult failed(DWORD err) {
  win32::recordSystemError(err);
  return WaitResult::kFailed;
}

}  // namespace

EventHandle createEvent() {
  if (fault::eventCreationShallFail()) {
    win32::recordSystemError(ERROR_TOO_MANY_OPEN_FILES);
    return kEventFailed;
  }
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (h == nullptr) {
    win32::recordSystemError(GetLastError());
    return kEventFailed;
  }
  return reinterpret_cast<EventHandle>(h);
}

bool setEvent(EventHandle e) {
  if (!live(e)) {
    win32::recordSystemError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!SetEvent(handleOf(e))) {
    win32::recordSystemError(GetLastError());
    return false;
  }
  return true;
}

bool resetEvent(EventHandle e) {
  if (!live(e)) {
    win32::recordSystemError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!ResetEvent(handleOf(e))) {
    win32::recordSystemError(GetLastError());
    return false;
  }
  return true;
}

void closeEvent(EventHandle e) {
  if (live(e)) CloseHandle(handleOf(e));
}

WaitResult waitEvent(EventHandle e, std::int32_t timeoutMs) {
  if (!live(e)) return failed(ERROR_INVALID_HANDLE);
  switch (WaitForSingleObject(handleOf(e), limitOf(timeoutMs))) {
    case WAIT_OBJECT_0:
      return WaitResult::kSignalled;
    case WAIT_TIMEOUT:
      return WaitResult::kTimedOut;
    default:
      return failed(GetLastError());
  }
}

bool isEventSet(EventHandle e) {
  return waitEvent(e, 0) == WaitResult::kSignalled;
}

EventOrSocket waitEventOrSocket(EventHandle e, Socket s,
                                std::int32_t timeoutMs) {
  if (s == kNoSocket) {
    switch (waitEvent(e, timeoutMs)) {
      case WaitResult::kSignalled:
        return EventOrSocket::kEvent;
      case WaitResult::kTimedOut:
        return EventOrSocket::kTimedOut;
      case WaitResult::kFailed:
        break;
    }
    setLastSocketError(kSockBadHandle);
    return EventOrSocket::kFailed;
  }
  // A failure is described in both terms: callers that waited for a socket
  // look at the last socket error.
  if (!live(e)) {
    win32::recordSystemError(ERROR_INVALID_HANDLE);
    setLastSocketError(kSockBadHandle);
    return EventOrSocket::kFailed;
  }
  win32::SocketEvents events;
  if (!win32::socketEvents(static_cast<SOCKET>(s), &events)) {
    win32::recordSystemError(ERROR_INVALID_HANDLE);
    return EventOrSocket::kFailed;  // 10038 recorded
  }
  switch (events->waitReady(false, handleOf(e), timeoutMs)) {
    case win32::Readiness::kExtra:
      return EventOrSocket::kEvent;
    case win32::Readiness::kReady:
    case win32::Readiness::kShut:
      return EventOrSocket::kSocket;
    case win32::Readiness::kTimedOut:
      return EventOrSocket::kTimedOut;
    case win32::Readiness::kFailed:
      break;
  }
  win32::recordSystemError(static_cast<std::uint32_t>(lastSocketError()));
  return EventOrSocket::kFailed;
}

EitherEvent waitEitherEvent(EventHandle first, EventHandle second,
                            std::int32_t timeoutMs) {
  if (!live(first) || !live(second)) {
    win32::recordSystemError(ERROR_INVALID_HANDLE);
    return EitherEvent::kFailed;
  }
  // The lowest signalled index is the one reported: first wins ties.
  const HANDLE handles[2] = {handleOf(first), handleOf(second)};
  switch (WaitForMultipleObjects(2, handles, FALSE, limitOf(timeoutMs))) {
    case WAIT_OBJECT_0:
      return EitherEvent::kFirst;
    case WAIT_OBJECT_0 + 1:
      return EitherEvent::kSecond;
    case WAIT_TIMEOUT:
      return EitherEvent::kTimedOut;
    default:
      win32::recordSystemError(GetLastError());
      return EitherEvent::kFailed;
  }
}

}  // namespace plat
