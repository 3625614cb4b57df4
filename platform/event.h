// Manual-reset events: once signalled an event stays signalled for every
// waiter until reset. The handle convention is the driver's own: -1 means
// "creation not tried yet", 0 "creation failed"; a live event is neither.
// Every implementation lets a thread wait on an event together with a
// socket (waitEventOrSocket), so an idle waiter needs no periodic wake-ups.
//
// Cost: where the system limits descriptors (POSIX), creating, setting,
// resetting and waiting on an event alone use no descriptor. An event takes
// one descriptor when it is first waited on together with a socket (or with
// another event, waitEitherEvent) and keeps it until closeEvent; that wait
// fails (kFailed, lastSystemError() set) when no descriptor can be had.
// Where events are kernel handles of their own (Win32) nothing changes.
#ifndef ZTSOCK_PLATFORM_EVENT_H
#define ZTSOCK_PLATFORM_EVENT_H

#include <cstdint>

#include "platform/socket.h"

namespace plat {

using EventHandle = std::intptr_t;

constexpr EventHandle kEventNotCreated = -1;
constexpr EventHandle kEventFailed = 0;
// Whether e is an event that was created (neither sentinel above).
constexpr bool isLiveEvent(EventHandle e) {
  return e != kEventNotCreated && e != kEventFailed;
}

// A new manual-reset event, not signalled. kEventFailed on failure, with the
// system's error number for lastSystemError().
EventHandle createEvent();
// Signals it (stays signalled). true on success.
bool setEvent(EventHandle e);
// Clears it. true on success.
bool resetEvent(EventHandle e);
// Releases it. Handles -1 and 0 are ignored.
void closeEvent(EventHandle e);

enum class WaitResult { kSignalled, kTimedOut, kFailed };

// Waits until e is signalled, at most timeoutMs ms (negative: no limit).
WaitResult waitEvent(EventHandle e, std::int32_t timeoutMs);
// Tests e without waiting.
bool isEventSet(EventHandle e);

enum class EventOrSocket { kEvent, kSocket, kTimedOut, kFailed };

// Waits until e is signalled or s is readable (or hung up / in error), at
// most timeoutMs ms (negative: no limit). The event wins when both are ready.
// s may be kNoSocket: then only e is waited on. kFailed leaves both
// lastSystemError() and lastSocketError() set.
EventOrSocket waitEventOrSocket(EventHandle e, Socket s,
                                std::int32_t timeoutMs);

enum class EitherEvent { kFirst, kSecond, kTimedOut, kFailed };

// Waits until first or second is signalled, at most timeoutMs ms (negative:
// no limit). first wins when both are.
EitherEvent waitEitherEvent(EventHandle first, EventHandle second,
                            std::int32_t timeoutMs);

// The calling thread's last system error number (errno on POSIX), as the
// last failed event or thread call of this layer left it (a later call that
// succeeds does not clear it).
std::uint32_t lastSystemError();

}  // namespace plat

#endif
