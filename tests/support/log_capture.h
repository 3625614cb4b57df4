// LogCapture: registers a log callback with the driver core linked into a
// unit test and keeps every report it receives. One capture at a time: the
// callback is a plain function that feeds the live capture. Created and
// destroyed by the test thread; the callback may run on any thread.
#ifndef ZTSOCK_TESTS_SUPPORT_LOG_CAPTURE_H
#define ZTSOCK_TESTS_SUPPORT_LOG_CAPTURE_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zt::testing {

class LogCapture {
 public:
  // Registers the collecting callback (replacing any earlier sink).
  LogCapture();
  // Registers a null callback again.
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<std::string> texts() const;
  void clear();
  // How many reports equal text exactly.
  int count(const std::string &text) const;
  // Waits until predicate holds for the texts, at most timeout.
  bool waitFor(
      const std::function<bool(const std::vector<std::string> &)> &predicate,
      std::chrono::milliseconds timeout) const;
};

}  // namespace zt::testing

#endif
