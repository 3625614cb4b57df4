// Stream sockets over Windows Sockets. Failures keep the system's own error
// number (it already is the 100xx / 110xx number the driver knows) in the
// calling thread's last socket error. Blocking calls are served by the
// socket table's waits (socket_table.h says why every socket is
// non-blocking for the system).
#include "platform/socket.h"

#include <algorithm>
#include <cstring>

#include "platform/shared/fault_state.h"
#include "platform/shared/socket_front.h"
#include "platform/socket_errors.h"
#include "platform/win32/last_error.h"
#include "platform/win32/socket_table.h"
#include "platform/win32/windows_headers.h"

namespace plat {

namespace {

using win32::failFromSystem;
using win32::failWith;
using win32::Readiness;
using win32::SocketEvents;

// The layer's own start of the library, once per load of the module, so
// that name lookups and sockets work before (and whatever) the driver's
// start-up asks for. Never cleaned up: the clean-up must not run inside the
// module's unload notification, and the library stays loaded with the
// process anyway.
bool libraryStarted() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SOCKET handleOf(Socket s) { return static_cast<SOCKET>(s); }

// The records of s; kNoSocket and sockets of others fail as "not a socket".
bool eventsOf(Socket s, SocketEvents *events) {
  if (s == kNoSocket) {
    failWith(kSockNotSocket);
    return false;
  }
  return win32::socketEvents(handleOf(s), events);
}

// A handle fresh from socket() or accept(): not inherited by child
// processes, recorded, blocking as far as the driver knows.
Socket adopt(SOCKET s) {
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (!win32::adoptSocket(s)) {
    const std::int32_t code = lastSocketError();
    closesocket(s);
    failWith(code);
    return kInvalidSocket;
  }
  return static_cast<Socket>(s);
}

// An accepted socket, which can be written at once.
Socket adoptConnected(SOCKET s) {
  const Socket adopted = adopt(s);
  SocketEvents events;
  if (adopted != kInvalidSocket && win32::socketEvents(s, &events)) {
    events->note(FD_WRITE);
  }
  return adopted;
}

bool wouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

}  // namespace

std::int32_t sockStartup(std::uint16_t version) {
  if (const std::int32_t injected = fault::startupError(); injected != 0) {
    return injected;
  }
  // Each call is one more start of the library, as the driver expects; the
  // answer for version 0 is the library's own (10092).
  WSADATA data;
  return WSAStartup(version, &data);
}

Socket sockStream() {
  if (fault::socketCreationShallFail()) {
    failWith(kSockTooManyOpen);
    return kInvalidSocket;
  }
  if (!libraryStarted()) {
    failWith(kSockNotInitialised);
    return kInvalidSocket;
  }
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    failFromSystem();
    return kInvalidSocket;
  }
  return adopt(s);
}

int sockConnect(Socket s, std::uint32_t addr, std::uint16_t port,
                std::int32_t timeoutMs) {
  SocketEvents events;
  if (!eventsOf(s, &events)) return kSocketError;
  const sockaddr_in sa = front::ipv4(addr, port);
  if (connect(handleOf(s), reinterpret_cast<const sockaddr *>(&sa),
              sizeof sa) == 0) {
    events->spend(FD_CONNECT);
    events->note(FD_WRITE);
    return 0;
  }
  if (!wouldBlock() || events->nonBlocking()) return failFromSystem();
  // The socket is non-blocking for the system (socket_table.h): a blocking
  // connect is the wait for its outcome, bounded when the caller asks.
  switch (events->waitReady(true, nullptr, timeoutMs > 0 ? timeoutMs : -1)) {
    case Readiness::kReady:
      break;
    case Readiness::kShut:
      return failWith(kSockShutdown);
    case Readiness::kTimedOut:
      return failWith(kSockTimedOut);
    default:
      return kSocketError;
  }
  int err = 0;
  int len = sizeof err;
  if (getsockopt(handleOf(s), SOL_SOCKET, SO_ERROR,
                 reinterpret_cast<char *>(&err), &len) == SOCKET_ERROR) {
    return failFromSystem();
  }
  // The connect's own network event carries the cause too, where the
  // option does not.
  if (err == 0) err = events->connectError();
  if (err != 0) return failWith(err);
  events->spend(FD_CONNECT);
  events->note(FD_WRITE);
  return 0;
}

int sockBind(Socket s, std::uint32_t addr, std::uint16_t port) {
  SocketEvents events;
  if (!eventsOf(s, &events)) return kSocketError;
  const sockaddr_in sa = front::ipv4(addr, port);
  if (bind(handleOf(s), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) ==
      SOCKET_ERROR) {
    return failFromSystem();
  }
  return 0;
}

int sockListen(Socket s, int backlog) {
  SocketEvents events;
  if (!eventsOf(s, &events)) return kSocketError;
  if (const std::int32_t injected = fault::listenError(); injected != 0) {
    return failWith(injected);
  }
  if (listen(handleOf(s), backlog) == SOCKET_ERROR) return failFromSystem();
  return 0;
}

Socket sockAccept(Socket s) {
  SocketEvents events;
  if (!eventsOf(s, &events)) return kInvalidSocket;
  for (;;) {
    // A listener that was shut down accepts nothing more, as on POSIX.
    if (events->isShut()) {
      failWith(kSockInvalid);
      return kInvalidSocket;
    }
    // accept re-enables the record of FD_ACCEPT (socket_table.h).
    events->consume(FD_ACCEPT);
    const SOCKET client = accept(handleOf(s), nullptr, nullptr);
    if (client != INVALID_SOCKET) return adoptConnected(client);
    if (!wouldBlock() || events->nonBlocking()) {
      failFromSystem();
      return kInvalidSocket;
    }
    switch (events->waitReady(false, nullptr, -1)) {
      case Readiness::kReady:
      case Readiness::kShut:
        continue;
      default:
        return kInvalidSocket;
    }
  }
}

namespace {

// Sends the pieces as one gathered send (WSASend, Windows Sockets 2),
// waiting for room while a blocking socket would block.
int sendPieces(Socket s, const SocketEvents &events, WSABUF *pieces,
               DWORD count) {
  for (;;) {
    if (events->isShut()) return failWith(kSockShutdown);
    DWORD sent = 0;
    // The system records FD_WRITE again only after a send that would have
    // blocked; after one that did not, the socket still has room as far as
    // anyone knows (socket_table.h).
    events->consume(FD_WRITE);
    if (WSASend(handleOf(s), pieces, count, &sent, 0, nullptr, nullptr) == 0) {
      events->note(FD_WRITE);
      return static_cast<int>(sent);
    }
    if (!wouldBlock() || events->nonBlocking()) return failFromSystem();
    switch (events->waitReady(true, nullptr, -1)) {
      case Readiness::kReady:
      case Readiness::kShut:
        continue;
      default:
        return kSocketError;
    }
  }
}

WSABUF pieceOf(const void *data, int len) {
  return {static_cast<ULONG>(len),
          static_cast<char *>(const_cast<void *>(data))};
}

}  // namespace

int sockSend(Socket s, const void *data, int len, int /*flags*/) {
  // kSendMore has no counterpart here; the segment goes as the system
  // sends it.
  SocketEvents events;
  if (!eventsOf(s, &events)) return kSocketError;
  if (len < 0) return failWith(kSockInvalid);
  WSABUF piece = pieceOf(data, len);
  return sendPieces(s, events, &piece, 1);
}

int sockSend2(Socket s, const void *a, int alen, const void *b, int blen) {
  SocketEvents events;
  if (!eventsOf(s, &events)) return kSocketError;
  if (alen < 0 || blen < 0) return failWith(kSockInvalid);
  WSABUF pieces[2] = {pieceOf(a, alen), pieceOf(b, blen)};
  return sendPieces(s, events, pieces, 2);
}

int sockRecv(Socket s, void *buffer, int len) {
  SocketEvents events;
  if (!eventsOf(s, &events)) return kSocketError;
  if (len < 0) return failWith(kSockInvalid);
  for (;;) {
    // recv re-enables the record of FD_READ (socket_table.h).
    events->consume(FD_READ);
    const int n = recv(handleOf(s), static_cast<char *>(buffer), len, 0);
    if (n != SOCKET_ERROR) return n;
    // Nothing more comes after our own shutdown: end-of-file, as on POSIX,
    // where the library would answer "shut down" (10058).
    if (events->isShut()) return 0;
    if (!wouldBlock()) return failFromSystem();
    if (events->nonBlocking()) return failFromSystem();
    switch (events->waitReady(false, nullptr, -1)) {
      case Readiness::kReady:
      case Readiness::kShut:
        continue;
      default:
        return kSocketError;
    }
  }
}

namespace {

// The answer of a receive that found nothing on a socket that was shut
// down: end-of-file, as on POSIX; or "not a socket" once it was closed, as
// any later call on it says.
int nothingAfterShutdown(const SocketEvents &events) {
  return events->isRetired() ? failWith(kSockNotSocket) : 0;
}

// A receive of what is there now, without waiting.
int receiveNow(Socket s, const SocketEvents &events, void *buffer, int len) {
  // recv re-enables the record of FD_READ (socket_table.h).
  events->consume(FD_READ);
  const int n = recv(handleOf(s), static_cast<char *>(buffer), len, 0);
  if (n != SOCKET_ERROR) return n;
  if (events->isShut()) return nothingAfterShutdown(events);
  return failFromSystem();
}

// Waits until the overlapped operation ov has completed. Its status is
// written before its event is signalled, so an event found signalled while
// the status still says pending was left so by an earlier receive (the
// system is not documented to reset it when a receive starts): reset, look
// again, sleep.
void awaitCompletion(OVERLAPPED &ov) {
  while (!HasOverlappedIoCompleted(&ov)) {
    WaitForSingleObject(ov.hEvent, INFINITE);
    if (HasOverlappedIoCompleted(&ov)) break;
    ResetEvent(ov.hEvent);
  }
}

// One overlapped receive straight into the caller's buffer, waited for
// together with the socket's wake event: the system serves a receive
// request that is already waiting when the bytes come, which costs less
// than being told of readiness and asking for the bytes afterwards (each
// of those is a round trip to wine's server), and while nothing comes the
// request costs nothing. The socket's non-blocking mode does not apply to
// overlapped calls. A shutdown does not end a pending receive, hence the
// wake event; a close aborts it. On the limit or a wake the request is
// cancelled and waited for, so that the buffer is not written after the
// call returns; whatever it had received by then is the answer.
int receiveOverlapped(Socket s, const SocketEvents &events, HANDLE done,
                      void *buffer, int len, std::int32_t timeoutMs) {
  OVERLAPPED ov{};
  ov.hEvent = done;
  WSABUF piece = pieceOf(buffer, len);
  DWORD got = 0;
  DWORD flags = 0;
  // An overlapped receive re-enables the record of FD_READ as recv does.
  events->consume(FD_READ);
  if (WSARecv(handleOf(s), &piece, 1, &got, &flags, &ov, nullptr) == 0) {
    return static_cast<int>(got);
  }
  if (WSAGetLastError() != WSA_IO_PENDING) {
    if (events->isShut()) return nothingAfterShutdown(events);
    return failFromSystem();
  }
  const ULONGLONG start = timeoutMs >= 0 ? GetTickCount64() : 0;
  const HANDLE handles[2] = {done, events->wakeEvent()};
  bool cut = false;  // by the limit or a wake, not by the receive
  for (;;) {
    const DWORD signalled = WaitForMultipleObjects(
        2, handles, FALSE, win32::limitLeft(start, timeoutMs));
    if (signalled == WAIT_OBJECT_0) {
      if (HasOverlappedIoCompleted(&ov)) break;
      // Left signalled by an earlier receive (see awaitCompletion).
      ResetEvent(done);
      if (HasOverlappedIoCompleted(&ov)) break;
      continue;
    }
    cut = true;
    CancelIoEx(reinterpret_cast<HANDLE>(handleOf(s)), &ov);
    awaitCompletion(ov);
    break;
  }
  if (WSAGetOverlappedResult(handleOf(s), &ov, &got, FALSE, &flags)) {
    return static_cast<int>(got);
  }
  const int err = WSAGetLastError();
  if (events->isShut()) return nothingAfterShutdown(events);
  if (cut && err == WSA_OPERATION_ABORTED) return failWith(kSockWouldBlock);
  return failWith(err);
}

}  // namespace

int sockRecvWithin(Socket s, void *buffer, int len, std::int32_t timeoutMs) {
  SocketEvents events;
  if (!eventsOf(s, &events)) return kSocketError;
  if (len < 0) return failWith(kSockInvalid);
  // Only what is there: no request worth posting and cancelling.
  if (timeoutMs == 0) return receiveNow(s, events, buffer, len);
  if (events->isShut()) return nothingAfterShutdown(events);
  const HANDLE done = events->takeReceiveEvent();
  if (done == nullptr) return failWith(kSockNoBuffers);
  const int n = receiveOverlapped(s, events, done, buffer, len, timeoutMs);
  events->giveBackReceiveEvent(done);
  return n;
}

int sockWait(Socket s, WaitFor what, std::int32_t timeoutMs) {
  SocketEvents events;
  if (!eventsOf(s, &events)) return kSocketError;
  switch (events->waitReady(what == WaitFor::kWrite, nullptr, timeoutMs)) {
    case Readiness::kReady:
    case Readiness::kShut:
    case Readiness::kExtra:
      return 1;
    case Readiness::kTimedOut:
      return 0;
    case Readiness::kFailed:
      break;
  }
  return kSocketError;
}

int sockSetNonBlocking(Socket s, bool nonBlocking) {
  // Only recorded: for the system every socket is non-blocking already.
  SocketEvents events;
  if (!eventsOf(s, &events)) return kSocketError;
  events->setNonBlocking(nonBlocking);
  return 0;
}

int sockSetOption(Socket s, SockOpt opt, const void *value, int len) {
  SocketEvents events;
  if (!eventsOf(s, &events)) return kSocketError;
  int level, name;
  if (!front::setOptionArgs(opt, len, &level, &name)) return kSocketError;
  if (setsockopt(handleOf(s), level, name, static_cast<const char *>(value),
                 len) == SOCKET_ERROR) {
    return failFromSystem();
  }
  return 0;
}

int sockGetOption(Socket s, SockOpt opt, void *value, int *len) {
  SocketEvents events;
  if (!eventsOf(s, &events)) return kSocketError;
  int level, name;
  if (!front::getOptionArgs(opt, len, &level, &name)) return kSocketError;
  // Every option here is a truth value, which the library answers in an int
  // or (TCP_NODELAY, and wine for each) in a single byte. Read into a zeroed
  // int, it is an int either way; a shorter ask gets its low bytes and
  // nothing is written beyond them.
  int whole = 0;
  int wholeLen = sizeof whole;
  if (getsockopt(handleOf(s), level, name, reinterpret_cast<char *>(&whole),
                 &wholeLen) == SOCKET_ERROR) {
    return failFromSystem();
  }
  const int n = std::min(*len, static_cast<int>(sizeof whole));
  std::memcpy(value, &whole, static_cast<std::size_t>(n));
  *len = n;
  return 0;
}

int sockShutdown(Socket s) {
  SocketEvents events;
  if (!eventsOf(s, &events)) return kSocketError;
  // The wake first: it is what ends a wait, a receive or an accept of
  // another thread, listening sockets included.
  events->wake();
  if (shutdown(handleOf(s), SD_BOTH) == SOCKET_ERROR) {
    // A listening or never connected socket has no connection to stop;
    // being woken is all there is to do for it.
    if (WSAGetLastError() == WSAENOTCONN) return 0;
    return failFromSystem();
  }
  return 0;
}

int sockClose(Socket s) {
  if (s == kNoSocket) return 0;
  SocketEvents events;
  if (!eventsOf(s, &events)) return kSocketError;
  win32::forgetSocket(handleOf(s));
  if (closesocket(handleOf(s)) == SOCKET_ERROR) return failFromSystem();
  return 0;
}

std::uint32_t parseDotted(const char *text) {
  if (text == nullptr) return kAddrNone;
  // The library's own parser: shortened and hex/octal parts, and INADDR_NONE
  // both for junk and for 255.255.255.255 itself.
  return inet_addr(text);
}

bool resolveHost(const char *name, std::uint32_t *addr) {
  if (!front::resolveArgsOk(name, addr)) return false;
  if (!libraryStarted()) {
    failWith(kSockNotInitialised);
    return false;
  }
  // gethostbyname answers in storage of the calling thread, so concurrent
  // lookups from several threads are safe.
  const hostent *host = gethostbyname(name);
  if (host == nullptr) {
    failFromSystem();
    return false;
  }
  if (host->h_addrtype != AF_INET || host->h_length != 4 ||
      host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr) {
    failWith(kSockNoData);
    return false;
  }
  std::memcpy(addr, host->h_addr_list[0], 4);
  return true;
}

bool reverseLookup(std::uint32_t addr, char *name, std::size_t cap) {
  if (!front::reverseArgsOk(name, cap)) return false;
  if (!libraryStarted()) {
    failWith(kSockNotInitialised);
    return false;
  }
  const hostent *host =
      gethostbyaddr(reinterpret_cast<const char *>(&addr), 4, AF_INET);
  if (host == nullptr || host->h_name == nullptr) {
    if (host == nullptr) {
      failFromSystem();
    } else {
      failWith(kSockNoData);
    }
    return false;
  }
  front::copyHostName(host->h_name, name, cap);
  return true;
}

std::uint16_t localPort(Socket s) {
  SocketEvents events;
  if (!eventsOf(s, &events)) return 0;
  sockaddr_in sa;
  int len = sizeof sa;
  if (getsockname(handleOf(s), reinterpret_cast<sockaddr *>(&sa), &len) ==
      SOCKET_ERROR) {
    failFromSystem();
    return 0;
  }
  return front::portOf(sa);
}

}  // namespace plat
