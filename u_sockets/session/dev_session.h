// DevSession: a TCP client connection to an instrument. Writes and reads
// within the call's deadline, keeping bytes a read did not deliver in the
// receive buffer for the next read. Ownership and threads as Session.
#ifndef ZTSOCK_SESSION_DEV_SESSION_H
#define ZTSOCK_SESSION_DEV_SESSION_H

#include <optional>

#include "u_sockets/session/session.h"

namespace zt {

struct DevRead;

class DevSession : public Session {
 public:
  DevSession() = default;
  ~DevSession() override;

  std::int32_t dump() override;
  StatusCode initObject(Object *parent) override;
  StatusCode docmd(std::uintptr_t passThrough, CallContext *context,
                   std::uint32_t command, std::int32_t size,
                   std::uintptr_t spare, void *data) override;
  StatusCode write(std::uintptr_t passThrough, CallContext *context,
                   const void *data, std::int32_t length,
                   std::uint32_t *countOut) override;
  StatusCode read(std::uint32_t flags, CallContext *context,
                  std::uint32_t termByte, void *buffer, std::uint32_t size,
                  std::uint32_t *countOut, std::uint32_t *reasonOut) override;
  StatusCode reservedOperation(std::uint32_t a, std::uint32_t b,
                               std::uint32_t c) override;  // ZT_NOT_SUPPORTED

 protected:
  // The start of every read: clears the counts; true when the read is over
  // already, as a read of nothing is (ZT_OK with the size reason).
  static bool readOfNothing(std::uint32_t size, std::uint32_t *countOut,
                            std::uint32_t *reasonOut);
  // The read's termination byte, when its flags ask for one.
  static std::optional<std::uint8_t> termByteOf(std::uint32_t flags,
                                                std::uint32_t termByte);
  // After a send failed: when it would have blocked, waits for room to send
  // within the deadline. ZT_OK to send again, else the status to return.
  StatusCode afterFailedSend(plat::Socket s, std::uint32_t deadline,
                             const char *source);
  // The send loop of both session kinds: sends total bytes, and then the
  // byte at trailer unless it is null, within the deadline on a socket in
  // non-blocking mode. The trailer goes in the same send as the last data
  // bytes. *countOut follows the data bytes sent (the trailer is not
  // counted). ZT_OK once everything is out, else the status to return.
  StatusCode sendAll(plat::Socket s, const std::uint8_t *bytes,
                     std::uint32_t total, const std::uint8_t *trailer,
                     std::uint32_t deadline, const char *source,
                     std::uint32_t *countOut);

 private:
  // What the fill step of a read came to: bytes arrived (kFilled), nothing
  // yet (kAgain: fill again), or the read ends with *end (kEnd: timeout,
  // peer gone or a socket failure).
  enum class Fill { kFilled, kAgain, kEnd };
  Fill fill(plat::Socket s, DevRead &read, StatusCode *end);

  // Whether the next receive waits for data first: true until a receive
  // fills all it was offered (data is streaming ahead of the reads).
  bool waitFirst_ = true;
};

}  // namespace zt

#endif
