#include "u_sockets/session/receive_buffer.h"

#include <cstring>
#include <new>

namespace zt {

ReceiveBuffer::~ReceiveBuffer() { delete[] spill_; }

int ReceiveBuffer::fill(plat::Socket s) {
  return received(plat::sockRecv(s, bytes_, static_cast<int>(kSize)));
}

int ReceiveBuffer::fillWithin(plat::Socket s, std::int32_t timeoutMs) {
  return received(
      plat::sockRecvWithin(s, bytes_, static_cast<int>(kSize), timeoutMs));
}

int ReceiveBuffer::received(int n) {
  cursor_ = bytes_;
  count_ = n > 0 ? static_cast<std::uint32_t>(n) : 0;
  return n;
}

bool ReceiveBuffer::spillReady() {
  if (spill_ == nullptr) spill_ = new (std::nothrow) std::uint8_t[kSpillSize];
  return spill_ != nullptr;
}

void ReceiveBuffer::keep(const std::uint8_t *bytes, std::uint32_t n) {
  if (n > kSpillSize) n = kSpillSize;
  std::memcpy(spill_, bytes, n);
  cursor_ = spill_;
  count_ = n;
}

void ReceiveBuffer::advance(std::uint32_t n) {
  count_ -= n;
  // Taking the last byte puts the cursor back to the start, ready for the
  // next fill.
  cursor_ = count_ == 0 ? bytes_ : cursor_ + n;
}

std::uint32_t ReceiveBuffer::take(std::uint8_t *out, std::uint32_t n) {
  if (n > count_) n = count_;
  std::memcpy(out, cursor_, n);
  advance(n);
  return n;
}

ReceiveBuffer::Stop ReceiveBuffer::takeUntil(std::uint8_t *out, std::uint32_t n,
                                             std::optional<std::uint8_t> first,
                                             std::optional<std::uint8_t> second,
                                             std::uint32_t *moved) {
  if (n > count_) n = count_;
  const std::uint8_t *end = cursor_ + n;
  Stop stop = Stop::kNone;
  if (first) {
    if (const void *hit = std::memchr(cursor_, *first, n)) {
      end = static_cast<const std::uint8_t *>(hit) + 1;
      stop = Stop::kFirst;
    }
  }
  // A second stop equal to the first adds nothing: the first wins.
  const bool sameAsFirst = first && second && *first == *second;
  if (second && !sameAsFirst) {
    const auto span = static_cast<std::size_t>(end - cursor_);
    if (const void *hit = std::memchr(cursor_, *second, span)) {
      end = static_cast<const std::uint8_t *>(hit) + 1;
      stop = Stop::kSecond;
    }
  }
  const auto taken = static_cast<std::uint32_t>(end - cursor_);
  std::memcpy(out, cursor_, taken);
  advance(taken);
  *moved = taken;
  return stop;
}

void ReceiveBuffer::dropLeading(std::uint8_t c) {
  std::uint32_t n = 0;
  while (n < count_ && cursor_[n] == c) ++n;
  advance(n);
}

void ReceiveBuffer::clear() {
  cursor_ = bytes_;
  count_ = 0;
}

}  // namespace zt
