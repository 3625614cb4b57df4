// PromptNotices on Windows: the shell reads plain lines there, so the
// lines wait under the lock until the shell prints them before its next
// prompt; nothing needs waking.
#include <utility>

#include "tools/ztsock/support/prompt_notices.h"

namespace zt::tool {

PromptNotices::PromptNotices() = default;

void PromptNotices::post(std::string line) {
  std::lock_guard<std::mutex> hold(mu_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> PromptNotices::take() {
  std::lock_guard<std::mutex> hold(mu_);
  return std::exchange(lines_, {});
}

void PromptNotices::printTo(std::FILE *out) {
  for (const std::string &line : take()) {
    std::fputs(line.c_str(), out);
    std::fputc('\n', out);
  }
  std::fflush(out);
}

std::optional<std::string> readLineBesideNotices(const std::string &,
                                                 PromptNotices &) {
  return std::nullopt;
}

}  // namespace zt::tool
