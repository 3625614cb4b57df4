// Outbox: what one instrument connection still has to send, in order:
// bytes, pattern runs, pauses, and finally a close or a reset.
#ifndef ZTSOCK_TOOLS_SIM_OUTBOX_H
#define ZTSOCK_TOOLS_SIM_OUTBOX_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "tools/sim/loopback.h"
#include "tools/sim/pattern.h"

namespace zt::sim {

// Replies and scripted output share one queue, so that a scripted pause or
// close keeps its place among the replies that the instrument makes.
// Owned by one connection (or by the instrument's holding area for the next
// connection); used only by the instrument's service thread, except that
// the public Instrument calls build small Outboxes on the caller's thread
// before handing them over.
class Outbox {
 public:
  enum class State {
    kIdle,     // nothing left to send
    kBlocked,  // more to send once the socket is writable
    kPaused,   // a pause is running until pausedUntil
    kClose,    // everything before it is sent; close the connection now
    kReset,    // as kClose, but abort it with a RST
    kFailed,   // the send failed with error; the connection is lost
  };
  struct Progress {
    State state = State::kIdle;
    Clock::time_point pausedUntil{};
    int error = 0;
  };

  void sendBytes(std::string bytes);
  void sendPattern(Pattern pattern, std::size_t count);
  void pause(Clock::duration length);
  void close();
  void reset();

  // Moves every step of other to the end of this outbox.
  void append(Outbox &&other);

  bool empty() const { return steps_.empty(); }
  // Bytes this outbox has sent so far, over all its flushes.
  std::uint64_t sentTotal() const { return sentTotal_; }

  // Sends what the socket takes now, without blocking: consecutive data
  // steps go out together in one gathered send. Stops after about a megabyte so
  // that one fast reader cannot starve the other connections or a stop.
  Progress flush(NativeSocket fd);

 private:
  enum class Kind { kBytes, kPattern, kPause, kClose, kReset };
  struct Step {
    explicit Step(Kind kind) : kind(kind) {}
    Kind kind;
    std::string bytes;         // kBytes
    Pattern pattern{};         // kPattern
    std::size_t count = 0;     // kPattern: length of the run
    std::size_t done = 0;      // kBytes and kPattern: bytes already sent
    Clock::duration length{};  // kPause
    bool started = false;      // kPause: until is set
    Clock::time_point until{};
  };

  bool isData(const Step &step) const {
    return step.kind == Kind::kBytes || step.kind == Kind::kPattern;
  }
  void consume(std::size_t sent);

  std::deque<Step> steps_;
  std::uint64_t sentTotal_ = 0;
};

}  // namespace zt::sim

#endif
