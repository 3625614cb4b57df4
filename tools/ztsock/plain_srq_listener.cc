#include "tools/ztsock/plain_srq_listener.h"

#include <poll.h>

#include <cstring>

namespace zt::tool {
namespace {

// How often the thread looks at the stop flag while nothing comes.
constexpr int kPollMs = 50;

}  // namespace

PlainSrqListener::PlainSrqListener(PlainPeer control)
    : control_(std::move(control)), thread_([this] { serve(); }) {}

PlainSrqListener::~PlainSrqListener() {
  stopping_.store(true);
  thread_.join();
}

void PlainSrqListener::serve() {
  char notice[128];
  while (!stopping_.load()) {
    pollfd p{control_.fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    if (ready <= 0) continue;
    const long n = control_.receive(notice, sizeof notice);
    if (n <= 0) return;  // the instrument went away
    const Clock::time_point now = Clock::now();
    if (n < 3 || std::memcmp(notice, "SRQ", 3) != 0) continue;
    {
      sim::MutexLock guard(mutex_);
      ++count_;
      last_ = now;
    }
    changed_.notify_all();
  }
}

std::uint64_t PlainSrqListener::count() const {
  sim::MutexLock guard(mutex_);
  return count_;
}

std::optional<PlainSrqListener::Clock::time_point> PlainSrqListener::waitBeyond(
    std::uint64_t seen, std::chrono::milliseconds timeout) const {
  const Clock::time_point deadline = Clock::now() + timeout;
  sim::MutexLock lock(mutex_);
  while (count_ <= seen) {
    if (changed_.wait_until(mutex_, deadline) == std::cv_status::timeout &&
        count_ <= seen) {
      return std::nullopt;
    }
  }
  return last_;
}

}  // namespace zt::tool
