#include "tests/session/control_feed.h"

#include "tests/session/tcp_probe.h"
#include "tests/support/process_census.h"

namespace zt::testing {

bool ControlFeed::attach() {
  // Looked for again, bounded: once, in a loaded run of the suites under
  // wine, a single look found no socket to attach to (cause not found).
  const std::uint16_t port = instrument_.controlPort();
  const bool found = holdsWithin(
      [&] {
        fd_ = findSocketWithPeerPort(port);
        return fd_ != sim::kNoSocket && unreadBytes(fd_) >= 0;
      },
      std::chrono::seconds(10));
  if (!found) {
    fd_ = sim::kNoSocket;
    return false;
  }
  expected_ =
      static_cast<std::int64_t>(instrument_.snapshot().controlBytesSent);
  read_ = bytesReadByOwner(fd_);
  return true;
}

bool ControlFeed::deliver(const std::string &text,
                          std::chrono::milliseconds timeout) {
  if (fd_ == sim::kNoSocket) return false;
  expected_ += static_cast<std::int64_t>(text.size());
  if (read_ >= 0) read_ += static_cast<std::int64_t>(text.size());
  instrument_.sendControl(text);
  // Read by the driver: sent by the instrument (on loopback that puts it in
  // the driver's receive queue at once) and no longer queued there.
  const auto expected = static_cast<std::uint64_t>(expected_);
  if (!instrument_.waitFor(
          [&](const sim::Recording &seen) {
            return seen.controlBytesSent >= expected;
          },
          timeout)) {
    return false;
  }
  const NativeSocket fd = fd_;
  // An empty queue alone can be seen while a segment is still on its way
  // into it (held back while the driver's receive has the socket); a count
  // of what was read cannot.
  if (read_ >= 0) {
    const std::int64_t read = read_;
    return holdsWithin([&] { return bytesReadByOwner(fd) >= read; }, timeout);
  }
  return holdsWithin([&] { return unreadBytes(fd) == 0; }, timeout);
}

bool ControlFeed::settle(std::chrono::milliseconds timeout) {
  return deliver("NOP", timeout);
}

}  // namespace zt::testing
