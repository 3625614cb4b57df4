#include "u_sockets/session/cmdr_session.h"

#include <cstring>
#include <optional>

#include "u_sockets/diag/hooks.h"
#include "u_sockets/diag/report.h"
#include "u_sockets/diag/socket_error_map.h"
#include "u_sockets/session/call_deadline.h"
#include "u_sockets/tree/resource.h"

namespace zt {

namespace {

constexpr std::uint32_t kMaxCmdrWrite = 0x7FFFFFFEu;

}  // namespace

std::int32_t CmdrSession::dump() {
  debugPrint("%*s * CmdrSession is here\n", dumpLevel, "");
  dumpLevel += dumpStep;
  return Session::dump();
}

StatusCode CmdrSession::initObject(Object *p) {
  const StatusCode status = Session::initObject(p);
  // Only a commander waits on the gate's wake event (for a client), so only
  // a commander spends a descriptor on it. Optional: without it the wait
  // looks for a wake request from time to time instead.
  if (status == ZT_OK) gate.createWakeEvent();
  return status;
}

StatusCode CmdrSession::docmd(std::uintptr_t passThrough, CallContext *context,
                              std::uint32_t command, std::int32_t size,
                              std::uintptr_t spare, void *data) {
  switch (command) {
    case ZT_CMD_SESSION_KIND:
      storeWord(data, ZT_SESSION_KIND_COMMANDER);
      return ZT_OK;
    case ZT_CMD_DEVICE_0:
    case ZT_CMD_DEVICE_1:
    case ZT_CMD_DEVICE_3:
    case ZT_CMD_ADDRESSES:
    case ZT_CMD_DEVICE_10:
    case ZT_CMD_DEVICE_11:
      return ZT_NOT_SUPPORTED;
    case ZT_CMD_RESOURCE_14:
      return resource()->handleCommand14(this, passThrough, context);
    case ZT_CMD_SET_ATTRIBUTE: {
      std::uint32_t words[2];
      std::memcpy(words, data, sizeof words);
      if (words[0] == ZT_ATTR_TERM_CHAR) {
        if ((words[1] & ZT_TERM_CHAR_ENABLE) != 0) {
          termChar.store(static_cast<std::uint8_t>(words[1] >> 16));
          termEnabled.store(1);
        } else if (words[1] == ZT_TERM_CHAR_DISABLE) {
          termEnabled.store(0);
        }
      }
      return ZT_OK;
    }
    default:
      return DevSession::docmd(passThrough, context, command, size, spare,
                               data);
  }
}

namespace {

// Waits for a client on the listening socket within the deadline and makes
// it the session's data socket. ZT_OK, ZT_TIMEOUT, or the status of the
// failure; a failure leaves the session without a client, so the next read
// accepts again.
StatusCode acceptClient(CmdrSession &session, std::uint32_t deadline) {
  const plat::Socket listener = session.socket_drvrdata.sockets.listening();
  CallGate &gate = session.gate;
  for (;;) {
    // The wait is on the gate's wake event together with the listening
    // socket, so that close and unload wake it without touching the socket.
    if (gate.wakeRequested()) {
      return session.handleSocketError(plat::kSockShutdown);
    }
    switch (timedWaitOrWake(gate.wakeEvent(), listener, deadline,
                            CallGate::kWakePollMs)) {
      case WakeOrSocket::kReady:
        break;
      case WakeOrSocket::kWoken:
        continue;  // seen at the top
      case WakeOrSocket::kTimedOut:
        if (deadlinePassed(deadline)) {
          trace("c:\\kqr\\cmdr.txt", "%s - %d: Timeout!\n", "cmdrsession",
                __LINE__);
          return ZT_TIMEOUT;
        }
        continue;
      case WakeOrSocket::kFailed:
        return session.handleSocketError(plat::lastSocketError());
    }
    // Non-blocking, so that a client that left between the wait and the
    // accept sends the read back to waiting instead of blocking it.
    if (plat::sockSetNonBlocking(listener, true) == plat::kSocketError) {
      return session.handleSocketError(plat::lastSocketError());
    }
    const plat::Socket client = plat::sockAccept(listener);
    if (client == plat::kInvalidSocket) {
      const std::int32_t e = plat::lastSocketError();
      if (e == plat::kSockWouldBlock || e == plat::kSockConnAborted) continue;
      if (gate.wakeRequested()) {
        return session.handleSocketError(plat::kSockShutdown);
      }
      return session.handleSocketError(e);
    }
    // Whatever an earlier client left in the buffer is not this one's.
    session.socket_drvrdata.receive.clear();
    gate.adoptDataSocket(client);
    return ZT_OK;
  }
}

}  // namespace

StatusCode CmdrSession::write(std::uintptr_t, CallContext *context,
                              const void *data, std::int32_t length,
                              std::uint32_t *countOut) {
  *countOut = 0;
  const plat::Socket s = socket_drvrdata.sockets.data();
  if (s == plat::kNoSocket) return handleSocketError(0);
  const auto total = static_cast<std::uint32_t>(length);
  if (total > kMaxCmdrWrite) {
    reportError("ERROR: socket_write can't send that much data");
    return ZT_OVERFLOW;
  }
  const auto *bytes = static_cast<const std::uint8_t *>(data);
  // A write of nothing sends nothing, not even a lone termination character
  // (which a receiver would only forget as an empty message).
  const bool useChar = termEnabled.load() != 0;
  const std::uint8_t endChar = termChar.load();
  const bool termPending = useChar && total > 0 && bytes[total - 1] != endChar;
  if (plat::sockSetNonBlocking(s, true) == plat::kSocketError) {
    return handleSocketError(plat::lastSocketError());
  }
  return sendAll(s, bytes, total, termPending ? &endChar : nullptr,
                 context->deadline, "cmdrsession", countOut);
}

namespace {

// A commander read's progress, shared by its steps.
struct CmdrRead {
  std::uint8_t *out;
  std::uint32_t size;
  std::optional<std::uint8_t> term;     // the read's termination byte
  std::optional<std::uint8_t> endChar;  // the session's termination character
  std::uint32_t deadline;
  std::uint32_t *countOut;
  std::uint32_t count = 0;
  bool endedAtByte = false;
  bool endedAtChar = false;
};

// The timeout exit of a commander read.
StatusCode readTimedOut(int line) {
  trace("c:\\kqr\\dev.txt", "%s - %d: Timeout!\n", "cmdrsession", line);
  return ZT_TIMEOUT;
}

// What a step of serving one client came to: go on, the client is gone
// before any byte of this read came (accept the next), or the read ends
// with *end.
enum class Served { kGoOn, kClientLost, kEnd };

// The fill step: waits within the deadline and receives into the empty
// receive buffer. A client that leaves takes its leftovers with it.
Served fillFromClient(CmdrSession &session, plat::Socket s, CmdrRead &r,
                      StatusCode *end) {
  ReceiveBuffer &rb = session.socket_drvrdata.receive;
  const int n = rb.fillWithin(s, timeLeft(r.deadline));
  const std::int32_t e = n < 0 ? plat::lastSocketError() : 0;
  if (n < 0 && e == plat::kSockWouldBlock) {
    if (deadlinePassed(r.deadline)) {
      *end = readTimedOut(__LINE__);
      return Served::kEnd;
    }
    plat::sleepMs(1);
    return Served::kGoOn;
  }
  if (n > 0) return Served::kGoOn;
  if (n == 0) {
    trace("c:\\kqr\\cmdr.txt", "Socket closed by client\n");
  } else {
    trace("c:\\kqr\\cmdr.txt", "Socket closed, socket error #%d\n", e);
  }
  session.gate.dropDataSocket();
  if (r.count == 0) return Served::kClientLost;
  // Part of a message came: the read fails with it. A clean close has no
  // error of its own, so it is told as a reset connection.
  *end = mapSocketError(n == 0 ? plat::kSockConnReset : e, false);
  return Served::kEnd;
}

// The take step: in one piece without stop bytes, else up to the first of
// them. A termination character ends the message without being counted (a
// zero byte takes its place), and the characters right behind it go too; a
// message that is only the character is empty and forgotten.
void takeMessage(ReceiveBuffer &rb, CmdrRead &r) {
  while (!rb.empty()) {
    std::uint32_t taken = 0;
    ReceiveBuffer::Stop stop = ReceiveBuffer::Stop::kNone;
    if (!r.term && !r.endChar) {
      taken = rb.take(r.out + r.count, r.size - r.count);
    } else {
      stop = rb.takeUntil(r.out + r.count, r.size - r.count, r.endChar, r.term,
                          &taken);
    }
    r.count += taken;
    if (stop == ReceiveBuffer::Stop::kFirst) {
      r.out[--r.count] = 0;
      rb.dropLeading(*r.endChar);
      if (r.count == 0) continue;  // an empty message is forgotten
      r.endedAtChar = true;
    } else if (stop == ReceiveBuffer::Stop::kSecond) {
      r.endedAtByte = true;
    }
    break;
  }
  *r.countOut = r.count;
}

// Reads from the current client until the message ends, the buffer is
// full or the deadline passes (kGoOn), the client is lost, or a failure.
Served serveClient(CmdrSession &session, plat::Socket s, CmdrRead &r,
                   StatusCode *end) {
  ReceiveBuffer &rb = session.socket_drvrdata.receive;
  for (;;) {
    if (rb.empty()) {
      const Served filled = fillFromClient(session, s, r, end);
      if (filled != Served::kGoOn) return filled;
    }
    takeMessage(rb, r);
    if (r.endedAtByte || r.endedAtChar || r.count == r.size ||
        deadlinePassed(r.deadline)) {
      return Served::kGoOn;
    }
  }
}

}  // namespace

StatusCode CmdrSession::read(std::uint32_t flags, CallContext *context,
                             std::uint32_t termByte, void *buffer,
                             std::uint32_t size, std::uint32_t *countOut,
                             std::uint32_t *reasonOut) {
  if (readOfNothing(size, countOut, reasonOut)) return ZT_OK;
  CmdrRead r{static_cast<std::uint8_t *>(buffer),
             size,
             termByteOf(flags, termByte),
             termEnabled.load() != 0
                 ? std::optional<std::uint8_t>(termChar.load())
                 : std::nullopt,
             context->deadline,
             countOut};

  for (;;) {  // one pass per client
    if (socket_drvrdata.sockets.data() == plat::kNoSocket) {
      const StatusCode status = acceptClient(*this, r.deadline);
      if (status != ZT_OK) return status;
    }
    const plat::Socket s = socket_drvrdata.sockets.data();
    if (plat::sockSetNonBlocking(s, true) == plat::kSocketError) {
      return handleSocketError(plat::lastSocketError());
    }
    StatusCode end = ZT_OK;
    const Served served = serveClient(*this, s, r, &end);
    if (served == Served::kEnd) return end;
    if (served == Served::kGoOn) break;
  }

  if (deadlinePassed(r.deadline)) return readTimedOut(__LINE__);
  std::uint32_t reason = 0;
  if (r.endedAtByte) reason |= ZT_REASON_TERM_BYTE;
  if (r.endedAtChar) reason |= ZT_REASON_TERM_CHAR;
  if (r.count == size) reason |= ZT_REASON_SIZE;
  *reasonOut = reason;
  return ZT_OK;
}

}  // namespace zt
