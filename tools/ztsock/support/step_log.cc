#include "tools/ztsock/support/step_log.h"

#include <cstdio>

#include "tools/ztsock/driver/status_name.h"

namespace zt::tool {

bool StepLog::step(bool ok, const std::string &what,
                   std::optional<std::int32_t> status) {
  ++steps_;
  if (!ok) ++failures_;
  std::string line = ok ? "[ok]   " : "[FAIL] ";
  line += what;
  if (status) line += " ... " + describeStatus(*status);
  line += '\n';
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  return ok;
}

void StepLog::skip(const std::string &what) {
  ++steps_;
  ++failures_;
  std::printf("[skip] %s (an earlier step failed)\n", what.c_str());
  std::fflush(stdout);
}

}  // namespace zt::tool
