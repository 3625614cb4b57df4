// LineReader on Windows: plain lines from the console, a pipe or a file,
// no line editing. What is typed at the console is kept in the history
// file (in the user's profile folder), as on other systems, for the next
// run's user to look up.
// clang-format off
#include <io.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <stdexcept>

#include "tools/ztsock/support/line_reader.h"
#include "tools/ztsock/support/prompt_notices.h"

namespace zt::tool {
namespace {

// Lines kept in the history file; older ones fall off.
constexpr std::size_t kHistoryLines = 1000;

bool isConsole(int fd) { return _isatty(fd) != 0; }

}  // namespace

std::string historyFile() {
  if (const char *set = std::getenv("ZTSOCK_HISTORY")) return set;
  if (const char *profile = std::getenv("USERPROFILE"); profile && *profile) {
    return std::string(profile) + "\\.ztsock_history";
  }
  return "";
}

LineReader::LineReader(std::string prompt, const std::string &path)
    : prompt_(std::move(prompt)),
      fromFile_(!path.empty()),
      interactive_(!fromFile_ && isConsole(0) && isConsole(1)) {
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
  if (interactive_) history_ = historyFile();
}

// The file is cut back to its last kHistoryLines lines once the shell ends.
LineReader::~LineReader() {
  if (history_.empty()) return;
  std::deque<std::string> lines;
  {
    std::ifstream in(history_);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(std::move(line));
      if (lines.size() > kHistoryLines) lines.pop_front();
    }
  }
  std::ofstream out(history_, std::ios::trunc);
  for (const std::string &line : lines) out << line << '\n';
}

bool LineReader::editing() const { return false; }

std::optional<std::string> LineReader::next() {
  if (interactive_) {
    // Without line editing, notices that came meanwhile are printed before
    // the next prompt.
    if (notices_ != nullptr) notices_->printTo(stdout);
    std::fputs(prompt_.c_str(), stdout);
    std::fflush(stdout);
  }
  std::istream &in = fromFile_ ? static_cast<std::istream &>(file_) : std::cin;
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!history_.empty() && !line.empty()) {
    std::ofstream(history_, std::ios::app) << line << '\n';
  }
  return line;
}

}  // namespace zt::tool
