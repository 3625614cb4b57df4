// Where a block's payload goes on the way out: raw to a file or stdout, as
// a hex dump for a person, and a progress bar on a terminal meanwhile.
#ifndef ZTSOCK_TOOLS_ZTSOCK_SUPPORT_BLOCK_OUTPUT_H
#define ZTSOCK_TOOLS_ZTSOCK_SUPPORT_BLOCK_OUTPUT_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace zt::tool {

// Sixteen bytes a line: offset, the bytes in hex, and the printable ones
// ("00000000  23 31 30 0a ...  |#10.|"). Owned and used by one thread.
class HexDump {
 public:
  // At most limit bytes are shown (0: all); the rest is counted and named
  // in the last line.
  explicit HexDump(std::FILE *out, std::uint64_t limit = 0)
      : out_(out), limit_(limit) {}
  void add(std::string_view bytes);
  // Prints the last, partial line and what was left out.
  void finish();

 private:
  void flushLine();

  std::FILE *out_;
  std::uint64_t limit_;
  std::uint64_t offset_ = 0;  // of the first byte in line_
  std::uint64_t skipped_ = 0;
  std::string line_;
};

// A one-line bar on stderr, redrawn at most every 100 ms, for transfers of
// at least a megabyte, and only when stderr is a terminal. Owned and used
// by one thread.
class ProgressBar {
 public:
  explicit ProgressBar(bool wanted);
  ~ProgressBar() { finish(); }
  ProgressBar(const ProgressBar &) = delete;
  ProgressBar &operator=(const ProgressBar &) = delete;

  void update(std::uint64_t done, std::uint64_t total);
  // Clears the bar's line, if one was drawn.
  void finish();

 private:
  const bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_{};
  std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace zt::tool

#endif
