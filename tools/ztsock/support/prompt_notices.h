// Lines that other threads have for the shell's terminal (a service
// request arrives on the driver's listener thread at any moment), printed
// by the shell's own thread so that they never land inside the prompt line:
// at the prompt the line being edited is cleared, the notices are printed,
// and the prompt and what was typed come back below them.
#ifndef ZTSOCK_TOOLS_ZTSOCK_SUPPORT_PROMPT_NOTICES_H
#define ZTSOCK_TOOLS_ZTSOCK_SUPPORT_PROMPT_NOTICES_H

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/sim/fd.h"

namespace zt::tool {

// Owned by the shell; must outlive whatever posts to it (declare it before
// the driver's connection). post() may be called from any thread, the rest
// from the shell's thread only.
class PromptNotices {
 public:
  PromptNotices();
  PromptNotices(const PromptNotices &) = delete;
  PromptNotices &operator=(const PromptNotices &) = delete;

  // Queues one line (without its line feed) and wakes the shell's wait.
  void post(std::string line);
#ifndef _WIN32
  // Readable while lines wait; the shell polls it beside its input.
  int wakeFd() const { return wakeRead_.get(); }
#endif
  // Prints the waiting lines to out, one per line.
  void printTo(std::FILE *out);

 private:
  std::vector<std::string> take();

#ifndef _WIN32
  // A pipe (prompt_notices.cc); Windows has no line editing to wake, the
  // lines wait for the next prompt (prompt_notices_win32.cc).
  sim::Fd wakeRead_;
  sim::Fd wakeWrite_;
#endif
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Reads one line at prompt on the terminal with line editing, printing the
// notices that arrive meanwhile above the prompt. nullopt at the end of
// input. Only with libedit; the build without it uses plain prompts.
std::optional<std::string> readLineBesideNotices(const std::string &prompt,
                                                 PromptNotices &notices);

}  // namespace zt::tool

#endif
