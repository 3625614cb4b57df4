#include "tools/ztsock/support/block_output.h"

#include <unistd.h>

namespace zt::tool {
namespace {

constexpr std::size_t kBytesPerLine = 16;
constexpr std::uint64_t kProgressFrom = 1u << 20;
constexpr auto kRedraw = std::chrono::milliseconds(100);
constexpr int kBarWidth = 30;

}  // namespace

void HexDump::add(std::string_view bytes) {
  for (char c : bytes) {
    if (limit_ != 0 && offset_ + line_.size() >= limit_) {
      skipped_ += 1;
      continue;
    }
    line_ += c;
    if (line_.size() == kBytesPerLine) flushLine();
  }
}

void HexDump::flushLine() {
  if (line_.empty()) return;
  std::string text;
  char cell[24];
  std::snprintf(cell, sizeof cell, "%08llx ",
                static_cast<unsigned long long>(offset_));
  text += cell;
  for (std::size_t i = 0; i < kBytesPerLine; ++i) {
    if (i == 8) text += ' ';
    if (i < line_.size()) {
      std::snprintf(cell, sizeof cell, " %02x",
                    static_cast<unsigned char>(line_[i]));
      text += cell;
    } else {
      text += "   ";
    }
  }
  text += "  |";
  for (char c : line_) {
    const auto u = static_cast<unsigned char>(c);
    text += (u >= 0x20 && u < 0x7f) ? c : '.';
  }
  text += "|\n";
  std::fwrite(text.data(), 1, text.size(), out_);
  offset_ += line_.size();
  line_.clear();
}

void HexDump::finish() {
  flushLine();
  if (skipped_ != 0) {
    std::fprintf(out_, "... %llu more byte(s) not shown\n",
                 static_cast<unsigned long long>(skipped_));
    skipped_ = 0;
  }
  std::fflush(out_);
}

ProgressBar::ProgressBar(bool wanted)
    : enabled_(wanted && isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()) {}

void ProgressBar::update(std::uint64_t done, std::uint64_t total) {
  if (!enabled_ || total < kProgressFrom) return;
  const auto now = std::chrono::steady_clock::now();
  if (drawn_ && done < total && now - lastDraw_ < kRedraw) return;
  lastDraw_ = now;
  drawn_ = true;
  const double share = static_cast<double>(done) / static_cast<double>(total);
  const int filled = static_cast<int>(share * kBarWidth);
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double mib = static_cast<double>(done) / (1024.0 * 1024.0);
  std::fprintf(stderr, "\r[%-*s] %3d%%  %.1f MiB  %.1f MiB/s ", kBarWidth,
               std::string(static_cast<std::size_t>(filled), '#').c_str(),
               static_cast<int>(share * 100), mib,
               seconds > 0 ? mib / seconds : 0.0);
  std::fflush(stderr);
}

void ProgressBar::finish() {
  if (!drawn_) return;
  drawn_ = false;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

}  // namespace zt::tool
