#include "tools/sim/outbox.h"

#include <algorithm>

namespace zt::sim {
namespace {

constexpr std::size_t kMaxIovecs = 64;
constexpr std::size_t kMaxPerSend = 256 * 1024;
constexpr std::size_t kMaxPerFlush = 1024 * 1024;

}  // namespace

void Outbox::sendBytes(std::string bytes) {
  if (bytes.empty()) return;
  Step step(Kind::kBytes);
  step.bytes = std::move(bytes);
  steps_.push_back(std::move(step));
}

void Outbox::sendPattern(Pattern pattern, std::size_t count) {
  if (count == 0) return;
  Step step(Kind::kPattern);
  step.pattern = pattern;
  step.count = count;
  steps_.push_back(std::move(step));
}

void Outbox::pause(Clock::duration length) {
  Step step(Kind::kPause);
  step.length = length;
  steps_.push_back(std::move(step));
}

void Outbox::close() { steps_.emplace_back(Kind::kClose); }

void Outbox::reset() { steps_.emplace_back(Kind::kReset); }

void Outbox::append(Outbox &&other) {
  for (Step &step : other.steps_) steps_.push_back(std::move(step));
  other.steps_.clear();
}

void Outbox::consume(std::size_t sent) {
  while (sent > 0) {
    Step &step = steps_.front();
    std::size_t size =
        step.kind == Kind::kBytes ? step.bytes.size() : step.count;
    std::size_t take = std::min(sent, size - step.done);
    step.done += take;
    sent -= take;
    if (step.done == size) steps_.pop_front();
  }
}

Outbox::Progress Outbox::flush(NativeSocket fd) {
  std::size_t flushed = 0;
  while (!steps_.empty()) {
    Step &head = steps_.front();
    switch (head.kind) {
      case Kind::kClose:
        return {State::kClose};
      case Kind::kReset:
        return {State::kReset};
      case Kind::kPause: {
        // The pause starts when everything before it has been sent.
        Clock::time_point now = Clock::now();
        if (!head.started) {
          head.started = true;
          head.until = now + head.length;
        }
        if (now < head.until) return {State::kPaused, head.until};
        steps_.pop_front();
        continue;
      }
      case Kind::kBytes:
      case Kind::kPattern:
        break;
    }
    if (flushed >= kMaxPerFlush) return {State::kBlocked};

    net::ByteRun iov[kMaxIovecs];
    std::size_t iovCount = 0;
    std::size_t gathered = 0;
    for (const Step &step : steps_) {
      if (!isData(step)) break;
      std::size_t size =
          step.kind == Kind::kBytes ? step.bytes.size() : step.count;
      for (std::size_t at = step.done;
           at < size && iovCount < kMaxIovecs && gathered < kMaxPerSend;) {
        std::size_t want = std::min(kMaxPerSend - gathered, size - at);
        std::string_view run =
            step.kind == Kind::kBytes
                ? std::string_view(step.bytes).substr(at, want)
                : patternRun(step.pattern, at, want);
        iov[iovCount] = {run.data(), run.size()};
        ++iovCount;
        gathered += run.size();
        at += run.size();
      }
      if (iovCount == kMaxIovecs || gathered >= kMaxPerSend) break;
    }
    long sent = net::sendRuns(fd, iov, iovCount);
    if (sent < 0) {
      const int error = net::lastError();
      if (net::wouldBlock(error)) return {State::kBlocked};
      return {State::kFailed, {}, error};
    }
    consume(static_cast<std::size_t>(sent));
    flushed += static_cast<std::size_t>(sent);
    sentTotal_ += static_cast<std::uint64_t>(sent);
  }
  return {State::kIdle};
}

}  // namespace zt::sim
