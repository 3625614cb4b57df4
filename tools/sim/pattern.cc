#include "tools/sim/pattern.h"

#include <algorithm>

namespace zt::sim {
namespace {

constexpr std::size_t period(Pattern pattern) {
  return pattern == Pattern::kBinary ? 256 : 26;
}

// kPatternRun bytes plus one period, so that a run of full length can start
// at any phase of the pattern.
const std::string &table(Pattern pattern) {
  static const std::string binary =
      patternBytes(Pattern::kBinary, kPatternRun + period(Pattern::kBinary));
  static const std::string text =
      patternBytes(Pattern::kText, kPatternRun + period(Pattern::kText));
  return pattern == Pattern::kBinary ? binary : text;
}

}  // namespace

std::string patternBytes(Pattern pattern, std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = patternByte(pattern, i);
  return bytes;
}

std::string_view patternRun(Pattern pattern, std::size_t from,
                            std::size_t maxCount) {
  const std::string &bytes = table(pattern);
  return std::string_view(bytes).substr(from % period(pattern),
                                        std::min(maxCount, kPatternRun));
}

}  // namespace zt::sim
