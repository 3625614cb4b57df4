// SrqLog: an SRQ handler for tests and the record of its calls. The host's
// handler is a plain function with one data word, so the record is one
// per process; each test clears it first. The handler runs on the driver's
// listener threads; the test's thread waits for calls and reads them.
#ifndef ZTSOCK_TESTS_SESSION_SRQ_LOG_H
#define ZTSOCK_TESTS_SESSION_SRQ_LOG_H

#include <chrono>
#include <cstdint>
#include <vector>

#include "ztsock/ztsock.h"

namespace zt::testing {

class SrqLog {
 public:
  // The handler to install: records its data word.
  static ZtSrqHandler handler();

  static void clear();
  // The data words of the calls so far, in order.
  static std::vector<std::uintptr_t> calls();
  // Waits until at least count calls were made, at most timeout.
  static bool waitForCalls(
      std::size_t count,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
};

}  // namespace zt::testing

#endif
