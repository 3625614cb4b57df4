// LineReader: the shell's input. On a terminal it edits lines and keeps a
// history with libedit (when the build found it); from a pipe or a file it
// reads plain lines, without prompts.
#ifndef ZTSOCK_TOOLS_ZTSOCK_SUPPORT_LINE_READER_H
#define ZTSOCK_TOOLS_ZTSOCK_SUPPORT_LINE_READER_H

#include <optional>
#include <string>

namespace zt::tool {

// Reads standard input; owned by the shell, used from its thread only.
class LineReader {
 public:
  explicit LineReader(std::string prompt);
  ~LineReader();
  LineReader(const LineReader &) = delete;
  LineReader &operator=(const LineReader &) = delete;

  // Whether input comes from a terminal (then prompts are shown).
  bool interactive() const { return interactive_; }
  // Whether lines are edited with libedit.
  bool editing() const;

  // The next line without its line feed (and without a carriage return
  // before it); nullopt at the end of input.
  std::optional<std::string> next();

 private:
  const std::string prompt_;
  const bool interactive_;
};

}  // namespace zt::tool

#endif
