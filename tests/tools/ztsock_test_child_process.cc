// What ChildProcess does the same way on every system.
#include "tests/tools/ztsock_test_child_process.h"

#include <ostream>

namespace zt::test {

std::ostream &operator<<(std::ostream &os, const ChildExit &e) {
  os << (e.exited ? "exit " + std::to_string(e.code)
                  : "signal " + std::to_string(e.signal))
     << (e.killed ? " (killed at the deadline)" : "") << "\n--- stdout\n"
     << e.out << "\n--- stderr\n"
     << e.err;
  return os;
}

ChildExit runChild(const std::string &program,
                   const std::vector<std::string> &args,
                   const std::string &input,
                   const std::map<std::string, std::string> &env,
                   ChildProcess::Clock::duration timeout) {
  ChildProcess child(program, args, env);
  if (!input.empty()) child.writeInput(input);
  return child.finish(timeout);
}

}  // namespace zt::test
