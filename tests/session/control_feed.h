// ControlFeed: sends control notices from the scripted instrument so that
// each one reaches the driver as a reception of its own. After every send
// it waits until the driver has read it (where the system counts the bytes
// a socket received: received minus still queued; elsewhere: the instrument
// has sent it and the driver's end of the control connection holds nothing
// unread), so the next notice cannot join the previous one in a single
// receive, and it can tell when every earlier notice has been judged
// (settle). The driver's socket is found among this process's
// descriptors (its peer is the instrument's control port) and only looked
// at, never read or written.
//
// Ownership: the test owns it; it refers to an instrument that outlives it.
// Used from the test's thread only.
#ifndef ZTSOCK_TESTS_SESSION_CONTROL_FEED_H
#define ZTSOCK_TESTS_SESSION_CONTROL_FEED_H

#include <chrono>
#include <cstdint>
#include <string>

#include "tools/sim/instrument.h"

namespace zt::testing {

class ControlFeed {
 public:
  explicit ControlFeed(sim::Instrument &instrument) : instrument_(instrument) {}

  // Finds the driver's control socket (the session must be open with its
  // control connection). false when it cannot be told apart.
  bool attach();
  // Sends text as one notice and waits, at most timeout, until the driver
  // has read it. false when it has not.
  bool deliver(const std::string &text,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Delivers a notice that the driver ignores. The listener thread judges
  // one reception completely before it receives the next, so once this one
  // is read every notice before it has had its full effect.
  bool settle(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  sim::Instrument &instrument_;
  sim::NativeSocket fd_ = sim::kNoSocket;  // the driver's control socket
  std::int64_t expected_ = 0;  // control bytes the instrument will have sent
  std::int64_t read_ = -1;  // bytes the driver will have read; -1 not counted
};

}  // namespace zt::testing

#endif
