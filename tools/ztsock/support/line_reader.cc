#include "tools/ztsock/support/line_reader.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#if ZT_HAVE_LIBEDIT
#include <editline/readline.h>
#endif

namespace zt::tool {

LineReader::LineReader(std::string prompt)
    : prompt_(std::move(prompt)),
      interactive_(isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1) {}

LineReader::~LineReader() = default;

bool LineReader::editing() const {
#if ZT_HAVE_LIBEDIT
  return interactive_;
#else
  return false;
#endif
}

std::optional<std::string> LineReader::next() {
  std::string line;
#if ZT_HAVE_LIBEDIT
  if (interactive_) {
    char *read = readline(prompt_.c_str());
    if (read == nullptr) return std::nullopt;
    line = read;
    std::free(read);
    if (!line.empty()) add_history(line.c_str());
    return line;
  }
#endif
  if (interactive_) {
    std::fputs(prompt_.c_str(), stdout);
    std::fflush(stdout);
  }
  if (!std::getline(std::cin, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace zt::tool
