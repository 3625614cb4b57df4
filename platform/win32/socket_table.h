// What the layer keeps for each socket it created: the event Windows Sockets
// signals for the socket's network events (WSAEventSelect), the event that
// sockShutdown signals to wake the socket's waiters, and the blocking mode
// the driver asked for.
//
// Why every socket is associated with an event for its whole life: the
// driver waits on an event together with a socket, which Windows Sockets 1.1
// cannot do (select takes sockets only); WSAEventSelect (Windows Sockets 2)
// turns the socket's readiness into an event that WaitForMultipleObjects
// waits on beside the driver's own. The association also makes the socket
// non-blocking for the system, so blocking calls are served here: the call
// is tried, and while it would block the layer waits on the socket's events
// (and its wake event, which is also how a shutdown wakes a blocked accept,
// something shutdown() of a listening socket does not do on Windows).
//
// One table in the module's own storage, guarded by one slim lock; a full
// table refuses new sockets as "too many open".
#ifndef ZTSOCK_PLATFORM_WIN32_SOCKET_TABLE_H
#define ZTSOCK_PLATFORM_WIN32_SOCKET_TABLE_H

#include <cstdint>

#include "platform/win32/windows_headers.h"

namespace plat::win32 {

// The handles of one socket's record, copied out under the table's lock.
struct SocketEvents {
  HANDLE network = nullptr;  // signalled by WSAEventSelect
  HANDLE wake = nullptr;     // signalled by sockShutdown, never reset
  bool nonBlocking = false;
};

// Creates the record of a new socket and associates the socket with its
// network event. false with the socket error recorded on failure (the socket
// itself is left to the caller).
bool adoptSocket(SOCKET s);
// Releases the record (and its events). Unknown sockets are ignored.
void forgetSocket(SOCKET s);
// The record's handles; false (socket error 10038) for a socket the layer
// did not create.
bool socketEvents(SOCKET s, SocketEvents *out);
// Records the mode asked for. false for an unknown socket.
bool setNonBlocking(SOCKET s, bool nonBlocking);
// Marks the socket shut down and wakes its waiters. false for an unknown
// socket.
bool wakeSocket(SOCKET s);

// true once wake was signalled.
bool isShut(const SocketEvents &events);

enum class Readiness { kReady, kShut, kExtra, kTimedOut, kFailed };

// Waits until s can be read (or accepted on, or has been closed by the
// peer) or written (or has finished connecting, or failed to), until it is
// shut down, or until extra (if not null) is signalled, for at most
// timeoutMs ms (negative: no limit). extra wins over the socket, shutdown
// over readiness. kFailed records the socket error.
Readiness waitReady(SOCKET s, const SocketEvents &events, bool forWrite,
                    HANDLE extra, std::int32_t timeoutMs);

}  // namespace plat::win32

#endif
