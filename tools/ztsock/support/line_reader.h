// LineReader: the shell's input. On a terminal it edits lines and keeps a
// history with libedit (when the build found it), saved in a file between
// runs; from a pipe or a file it reads plain lines, without prompts.
#ifndef ZTSOCK_TOOLS_ZTSOCK_SUPPORT_LINE_READER_H
#define ZTSOCK_TOOLS_ZTSOCK_SUPPORT_LINE_READER_H

#include <fstream>
#include <optional>
#include <string>

namespace zt::tool {

class PromptNotices;

// Where the shell keeps its history: $ZTSOCK_HISTORY (empty: nowhere),
// else ~/.ztsock_history, else nowhere (no home directory).
std::string historyFile();

// Owned by the shell, used from its thread only.
class LineReader {
 public:
  // Reads standard input, or the file at path when path is not empty
  // (then never interactive). Throws std::runtime_error when the file
  // cannot be opened.
  LineReader(std::string prompt, const std::string &path = "");
  ~LineReader();
  LineReader(const LineReader &) = delete;
  LineReader &operator=(const LineReader &) = delete;

  // Whether input comes from a terminal (then prompts are shown).
  bool interactive() const { return interactive_; }
  // Whether lines are edited with libedit.
  bool editing() const;

  // Notices that other threads post are printed above the prompt (see
  // prompt_notices.h). notices must outlive the reader.
  void setNotices(PromptNotices *notices) { notices_ = notices; }

  // The next line without its line feed (and without a carriage return
  // before it); nullopt at the end of input.
  std::optional<std::string> next();

 private:
  const std::string prompt_;
  std::ifstream file_;
  const bool fromFile_;
  const bool interactive_;
  std::string history_;  // the history file while editing; "" none
  PromptNotices *notices_ = nullptr;
};

}  // namespace zt::tool

#endif
