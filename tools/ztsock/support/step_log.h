// StepLog: the demo's output, one readable line per step with the status
// the driver gave, and the tally that decides the exit status.
#ifndef ZTSOCK_TOOLS_ZTSOCK_SUPPORT_STEP_LOG_H
#define ZTSOCK_TOOLS_ZTSOCK_SUPPORT_STEP_LOG_H

#include <cstdint>
#include <optional>
#include <string>

namespace zt::tool {

// Owned by the demo, used from its thread only.
class StepLog {
 public:
  // Prints "[ok]   what ... status N (NAME)" or "[FAIL] ...", the status
  // part only when the step has a driver status. Returns ok.
  bool step(bool ok, const std::string &what,
            std::optional<std::int32_t> status = std::nullopt);
  // A step that could not run because an earlier one failed; it counts as
  // failed.
  void skip(const std::string &what);

  int steps() const { return steps_; }
  int failures() const { return failures_; }

 private:
  int steps_ = 0;
  int failures_ = 0;
};

}  // namespace zt::tool

#endif
