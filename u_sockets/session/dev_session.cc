#include "u_sockets/session/dev_session.h"

#include <cstring>
#include <optional>

#include "u_sockets/diag/hooks.h"
#include "u_sockets/diag/report.h"
#include "u_sockets/session/call_deadline.h"
#include "u_sockets/tree/dev_resource.h"

namespace zt {

namespace {

// Receives straight into the caller's buffer are capped so that one call
// stays within what a socket call takes as a length.
constexpr std::uint32_t kMaxDirectReceive = 1u << 30;

}  // namespace

std::int32_t DevSession::dump() {
  debugPrint("%*s * DevSession is here\n", dumpLevel, "");
  dumpLevel += dumpStep;
  return Session::dump();
}

DevSession::~DevSession() = default;

StatusCode DevSession::initObject(Object *p) { return Session::initObject(p); }

StatusCode DevSession::reservedOperation(std::uint32_t, std::uint32_t,
                                         std::uint32_t) {
  return ZT_NOT_SUPPORTED;
}

StatusCode DevSession::docmd(std::uintptr_t passThrough, CallContext *context,
                             std::uint32_t command, std::int32_t size,
                             std::uintptr_t spare, void *data) {
  switch (command) {
    case ZT_CMD_DEVICE_0:
    case ZT_CMD_DEVICE_1:
      return ZT_NOT_IMPLEMENTED;
    case ZT_CMD_DEVICE_3:
      *static_cast<std::uint8_t *>(data) = 0;
      return ZT_NOT_IMPLEMENTED;
    case ZT_CMD_SESSION_KIND:
      storeWord(data, ZT_SESSION_KIND_DEVICE);
      return ZT_OK;
    case ZT_CMD_ADDRESSES: {
      auto *r = static_cast<DevResource *>(resource());
      const std::int32_t words[2] = {r->primaryAddr, r->secondaryAddr};
      std::memcpy(data, words, sizeof words);
      return ZT_OK;
    }
    case ZT_CMD_DEVICE_10:
    case ZT_CMD_DEVICE_11:
      return ZT_NOT_SUPPORTED;
    default:
      return Session::docmd(passThrough, context, command, size, spare, data);
  }
}

StatusCode DevSession::afterFailedSend(plat::Socket s, std::uint32_t deadline,
                                       const char *source) {
  const std::int32_t e = plat::lastSocketError();
  if (e != plat::kSockWouldBlock) return handleSocketError(e);
  switch (timedWait(s, plat::WaitFor::kWrite, deadline)) {
    case WaitOutcome::kReady:
      return ZT_OK;
    case WaitOutcome::kTimedOut:
      if (!deadlinePassed(deadline)) return ZT_OK;
      trace("c:\\kqr\\dev.txt", "%s - %d: Timeout!\n", source, __LINE__);
      return ZT_TIMEOUT;
    case WaitOutcome::kFailed:
      break;
  }
  return handleSocketError(plat::lastSocketError());
}

// The data socket stays in non-blocking mode between calls: every operation
// on it expects that mode, so switching back to blocking after each call
// would only cost two system calls per call.
StatusCode DevSession::write(std::uintptr_t, CallContext *context,
                             const void *data, std::int32_t length,
                             std::uint32_t *countOut) {
  *countOut = 0;
  const plat::Socket s = socket_drvrdata.sockets.data();
  if (s == plat::kNoSocket) return handleSocketError(0);
  if (length < 0) {
    reportError("ERROR: socket_write can't send that much data");
    return ZT_OVERFLOW;
  }
  if (plat::sockSetNonBlocking(s, true) == plat::kSocketError) {
    return handleSocketError(plat::lastSocketError());
  }
  return sendAll(s, static_cast<const std::uint8_t *>(data),
                 static_cast<std::uint32_t>(length), nullptr, context->deadline,
                 "devsession", countOut);
}

StatusCode DevSession::sendAll(plat::Socket s, const std::uint8_t *bytes,
                               std::uint32_t total, const std::uint8_t *trailer,
                               std::uint32_t deadline, const char *source,
                               std::uint32_t *countOut) {
  std::uint32_t sent = 0;
  for (;;) {
    const std::uint32_t remaining = total - sent;
    int n;
    if (remaining > 0 && trailer != nullptr) {
      // The trailer goes in the same segment as the last data bytes, so
      // that no delayed acknowledgement holds it back.
      n = plat::sockSend2(s, bytes + sent, static_cast<int>(remaining), trailer,
                          1);
    } else if (remaining > 0) {
      n = plat::sockSend(s, bytes + sent, static_cast<int>(remaining));
    } else if (trailer != nullptr) {
      trace("c:\\kqr\\cmdr.txt", "Sending End Signal...\n");
      n = plat::sockSend(s, trailer, 1);
    } else {
      return ZT_OK;
    }
    if (n >= 0) {
      const auto un = static_cast<std::uint32_t>(n);
      if (un > remaining) {
        trailer = nullptr;  // sent with the last data bytes
        sent = total;
      } else {
        sent += un;
      }
      *countOut = sent;
      continue;
    }
    const StatusCode status = afterFailedSend(s, deadline, source);
    if (status != ZT_OK) return status;
  }
}

// A read's progress, shared by its steps.
struct DevRead {
  std::uint8_t *out;
  std::uint32_t size;
  std::optional<std::uint8_t> term;
  std::uint32_t deadline;
  std::uint32_t *countOut;
  std::uint32_t count = 0;
  bool terminated = false;
};

namespace {

// The timeout exit of a device read.
StatusCode readTimedOut(int line) {
  trace("c:\\kqr\\dev.txt", "%s - %d: Timeout!\n", "devsession", line);
  return ZT_TIMEOUT;
}

// The take step: delivers from the receive buffer, up to the termination
// byte when there is one.
void takeBuffered(ReceiveBuffer &rb, DevRead &r) {
  if (r.terminated || rb.empty()) return;
  std::uint32_t taken = 0;
  if (r.term) {
    r.terminated =
        rb.takeUntil(r.out + r.count, r.size - r.count, r.term, std::nullopt,
                     &taken) != ReceiveBuffer::Stop::kNone;
  } else {
    taken = rb.take(r.out + r.count, r.size - r.count);
  }
  r.count += taken;
  *r.countOut = r.count;
}

}  // namespace

bool DevSession::readOfNothing(std::uint32_t size, std::uint32_t *countOut,
                               std::uint32_t *reasonOut) {
  *countOut = 0;
  *reasonOut = size == 0 ? ZT_REASON_SIZE : 0;
  return size == 0;
}

std::optional<std::uint8_t> DevSession::termByteOf(std::uint32_t flags,
                                                   std::uint32_t termByte) {
  if ((flags & ZT_READ_FLAG_TERM_BYTE) == 0) return std::nullopt;
  return static_cast<std::uint8_t>(termByte);
}

DevSession::Fill DevSession::fill(plat::Socket s, DevRead &r, StatusCode *end) {
  ReceiveBuffer &rb = socket_drvrdata.receive;
  // A large request is received straight into the caller's buffer: the
  // same bytes staging them would deliver, without the copy and in fewer,
  // larger receives. With a termination byte, what follows it is kept
  // (spilled) for the next read, so such a receive never takes more than
  // the spill area holds.
  const std::uint32_t missing = r.size - r.count;
  std::uint32_t direct = 0;
  if (missing >= ReceiveBuffer::kSize) {
    direct = missing < kMaxDirectReceive ? missing : kMaxDirectReceive;
    if (r.term) {
      direct = !rb.spillReady()                     ? 0
               : direct < ReceiveBuffer::kSpillSize ? direct
                                                    : ReceiveBuffer::kSpillSize;
    }
  }
  const std::uint32_t asked = direct != 0 ? direct : ReceiveBuffer::kSize;
  // The socket is non-blocking, so the receive may also come before the
  // wait: worth it while data streams ahead of the reads, a wasted call
  // while each read waits for its reply. Waiting first is one call that
  // waits for the bytes and receives them.
  std::uint8_t *into = r.out + r.count;
  int n;
  if (waitFirst_) {
    const std::int32_t left = timeLeft(r.deadline);
    n = direct != 0
            ? plat::sockRecvWithin(s, into, static_cast<int>(direct), left)
            : rb.fillWithin(s, left);
  } else {
    n = direct != 0 ? plat::sockRecv(s, into, static_cast<int>(direct))
                    : rb.fill(s);
  }
  if (n < 0) {
    const std::int32_t e = plat::lastSocketError();
    if (e != plat::kSockWouldBlock) {
      *end = handleSocketError(e);
      return Fill::kEnd;
    }
    if (waitFirst_ && deadlinePassed(r.deadline)) {
      *end = readTimedOut(__LINE__);
      return Fill::kEnd;
    }
    // Woken for nothing, or nothing there yet: wait before the next try.
    if (waitFirst_) plat::sleepMs(1);
    waitFirst_ = true;
    return Fill::kAgain;
  }
  if (n == 0) {
    *end = handleSocketError(plat::kSockConnReset);
    return Fill::kEnd;
  }
  const auto got = static_cast<std::uint32_t>(n);
  // A receive that filled all it was offered left more behind, most
  // likely: the next one goes first.
  waitFirst_ = got < asked;
  if (direct != 0) {
    // Delivered where it landed, up to the termination byte; the rest is
    // kept for the next read.
    std::uint32_t take = got;
    if (r.term) {
      if (const void *hit = std::memchr(into, *r.term, got)) {
        take = static_cast<std::uint32_t>(
                   static_cast<const std::uint8_t *>(hit) - into) +
               1;
        r.terminated = true;
        if (take < got) rb.keep(into + take, got - take);
      }
    }
    r.count += take;
    *r.countOut = r.count;
  }
  return Fill::kFilled;
}

StatusCode DevSession::read(std::uint32_t flags, CallContext *context,
                            std::uint32_t termByte, void *buffer,
                            std::uint32_t size, std::uint32_t *countOut,
                            std::uint32_t *reasonOut) {
  if (readOfNothing(size, countOut, reasonOut)) return ZT_OK;
  const plat::Socket s = socket_drvrdata.sockets.data();
  if (plat::sockSetNonBlocking(s, true) == plat::kSocketError) {
    return handleSocketError(plat::lastSocketError());
  }
  ReceiveBuffer &rb = socket_drvrdata.receive;
  DevRead r{static_cast<std::uint8_t *>(buffer), size,
            termByteOf(flags, termByte), context->deadline, countOut};

  for (;;) {
    // Fill, only when nothing is buffered.
    if (rb.empty()) {
      StatusCode end = ZT_OK;
      const Fill filled = fill(s, r, &end);
      if (filled == Fill::kEnd) return end;
      if (filled == Fill::kAgain) continue;
    }
    takeBuffered(rb, r);
    // Decide.
    if (r.terminated || r.count == size || deadlinePassed(r.deadline)) break;
  }

  if (deadlinePassed(r.deadline)) return readTimedOut(__LINE__);
  std::uint32_t reason = 0;
  if (r.terminated) reason |= ZT_REASON_TERM_BYTE;
  if (r.count == size) reason |= ZT_REASON_SIZE;
  *reasonOut = reason;
  return ZT_OK;
}

}  // namespace zt
