#include "tools/ztsock/bench/plain_srq_listener.h"

#include <cstring>

#include "tools/sim/loopback.h"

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
    const int ready =
        sim::pollUntil(control_.fd(), sim::net::kReadable,
                       Clock::now() + std::chrono::milliseconds(kPollMs));
    if (ready <= 0) continue;
    const long n = control_.receive(notice, sizeof notice);
    if (n <= 0) return;  // the instrument went away
    const Clock::time_point now = Clock::now();
    if (n < 3 || std::memcmp(notice, "SRQ", 3) != 0) continue;
    arrivals_.record(now);
  }
}

}  // namespace zt::tool
