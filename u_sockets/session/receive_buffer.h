// ReceiveBuffer: the bytes a session received and has not yet delivered,
// which belong to its next read. Both session kinds read as "fill, take,
// decide": fill the buffer by one receive when it is empty, take what the
// read may have (up to a count, or up to a stop byte), then decide from
// what was taken whether the read is over.
//
// The buffered bytes are count() bytes from cursor(). They live in the
// 4096-byte buffer, or, after a large read that received straight into the
// caller's buffer and went past its termination byte, in a spill area of
// kSpillSize bytes (allocated on first use) holding what followed the byte.
//
// Ownership and threads: a member of its session, used by one read at a
// time (the session's call gate gives reads one turn at a time).
#ifndef ZTSOCK_SESSION_RECEIVE_BUFFER_H
#define ZTSOCK_SESSION_RECEIVE_BUFFER_H

#include <cstdint>
#include <optional>

#include "platform/socket.h"

namespace zt {

constexpr std::uint32_t kReceiveBufferSize = 4096;

class ReceiveBuffer {
 public:
  static constexpr std::uint32_t kSize = kReceiveBufferSize;
  static constexpr std::uint32_t kSpillSize = plat::kScanReceiveBytes;

  ReceiveBuffer() = default;
  ~ReceiveBuffer();
  ReceiveBuffer(const ReceiveBuffer &) = delete;
  ReceiveBuffer &operator=(const ReceiveBuffer &) = delete;

  std::uint32_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  const std::uint8_t *cursor() const { return cursor_; }
  const std::uint8_t *storage() const { return bytes_; }

  // ---- fill (only while empty)
  // One receive of at most kSize bytes from s. Its result: n > 0 bytes now
  // buffered; 0 the peer closed; kSocketError (the error left for
  // lastSocketError). Nothing is buffered unless n > 0.
  int fill(plat::Socket s);
  // The same receive once bytes come, waiting for them at most timeoutMs
  // (plat::sockRecvWithin: kSockWouldBlock when none came in time).
  int fillWithin(plat::Socket s, std::int32_t timeoutMs);
  // Whether the spill area exists (allocated now if need be; false without
  // memory). A receive made outside may deliver up to its termination byte
  // only when there is room to keep what follows.
  bool spillReady();
  // Keeps the n bytes (at most kSpillSize) that a receive made outside got
  // beyond what it delivered, for the next read.
  void keep(const std::uint8_t *bytes, std::uint32_t n);

  // ---- take
  // Moves up to n buffered bytes to out; their number.
  std::uint32_t take(std::uint8_t *out, std::uint32_t n);
  // Which stop byte ended a takeUntil.
  enum class Stop { kNone, kFirst, kSecond };
  // Moves buffered bytes to out, at most n, up to and including the first
  // byte equal to first or second (first wins when both are equal); their
  // number in *moved.
  Stop takeUntil(std::uint8_t *out, std::uint32_t n,
                 std::optional<std::uint8_t> first,
                 std::optional<std::uint8_t> second, std::uint32_t *moved);
  // Drops the buffered bytes equal to c at the cursor.
  void dropLeading(std::uint8_t c);

  // Forgets every buffered byte; the cursor goes back to the start.
  void clear();

 private:
  void advance(std::uint32_t n);
  // Takes the result n of a receive into bytes_; returns it.
  int received(int n);

  std::uint8_t bytes_[kSize];
  std::uint8_t *cursor_ = bytes_;
  std::uint32_t count_ = 0;
  std::uint8_t *spill_ = nullptr;  // kSpillSize bytes once allocated
};

}  // namespace zt

#endif
