#include "tests/session/control_feed.h"

#include "tests/session/process_census.h"
#include "tests/session/tcp_probe.h"

namespace zt::testing {

bool ControlFeed::attach() {
  fd_ = findSocketWithPeerPort(instrument_.controlPort());
  if (fd_ < 0) return false;
  expected_ = bytesReadByOwner(fd_);
  return expected_ >= 0;
}

bool ControlFeed::deliver(const std::string &text,
                          std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  expected_ += static_cast<std::int64_t>(text.size());
  instrument_.sendControl(text);
  const std::int64_t expected = expected_;
  const int fd = fd_;
  return holdsWithin([&] { return bytesReadByOwner(fd) >= expected; }, timeout);
}

bool ControlFeed::settle(std::chrono::milliseconds timeout) {
  return deliver("NOP", timeout);
}

}  // namespace zt::testing
