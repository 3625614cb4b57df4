#include "tools/ztsock/support/line_reader.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "tools/ztsock/support/prompt_notices.h"

#if ZT_HAVE_LIBEDIT
#include <editline/readline.h>
#endif

namespace zt::tool {
namespace {

// Lines kept in the history file; older ones fall off.
constexpr int kHistoryLines = 1000;

}  // namespace

std::string historyFile() {
  if (const char *set = std::getenv("ZTSOCK_HISTORY")) return set;
  if (const char *home = std::getenv("HOME"); home && *home) {
    return std::string(home) + "/.ztsock_history";
  }
  return "";
}

LineReader::LineReader(std::string prompt, const std::string &path)
    : prompt_(std::move(prompt)),
      fromFile_(!path.empty()),
      interactive_(!fromFile_ && isatty(STDIN_FILENO) == 1 &&
                   isatty(STDOUT_FILENO) == 1) {
  if (fromFile_) {
    file_.open(path);
    if (!file_) throw std::runtime_error("cannot read " + path);
  }
  // A line that memory cannot hold must fail as such, not look like the
  // end of input: the stream rethrows what a read threw.
  if (fromFile_) {
    file_.exceptions(std::ios::badbit);
  } else {
    std::cin.exceptions(std::ios::badbit);
  }
#if ZT_HAVE_LIBEDIT
  if (interactive_) {
    // Tab inserts itself: instrument commands are no file names.
    rl_bind_key('\t', rl_insert);
    history_ = historyFile();
    if (!history_.empty()) {
      stifle_history(kHistoryLines);
      read_history(history_.c_str());  // a first run has none yet
    }
  }
#endif
}

LineReader::~LineReader() {
#if ZT_HAVE_LIBEDIT
  if (!history_.empty()) {
    write_history(history_.c_str());
    history_truncate_file(history_.c_str(), kHistoryLines);
  }
#endif
}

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
  if (interactive_ && notices_ != nullptr) {
    return readLineBesideNotices(prompt_, *notices_);
  }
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
    if (notices_ != nullptr) notices_->printTo(stdout);
    std::fputs(prompt_.c_str(), stdout);
    std::fflush(stdout);
  }
  std::istream &in = fromFile_ ? static_cast<std::istream &>(file_) : std::cin;
  if (!std::getline(in, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace zt::tool
