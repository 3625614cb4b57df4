// The deterministic byte patterns that the instrument's bulk-data replies
// carry, so that a test can check every byte it read.
#ifndef ZTSOCK_TOOLS_SIM_PATTERN_H
#define ZTSOCK_TOOLS_SIM_PATTERN_H

#include <cstddef>
#include <string>
#include <string_view>

namespace zt::sim {

enum class Pattern {
  // i*7+3 mod 256: every byte value once per 256 bytes, the line feed
  // (index 1) and the zero byte included, so that binary data is seen to
  // pass untouched.
  kBinary,
  // 'A' + i mod 26: letters only, so that a reply can end in a line feed
  // that is the only one in it.
  kText,
};

// Byte i of a pattern, counted from the first byte of one reply.
constexpr char patternByte(std::size_t i) {
  return static_cast<char>(static_cast<unsigned char>(i * 7 + 3));
}
constexpr char textPatternByte(std::size_t i) {
  return static_cast<char>('A' + i % 26);
}
constexpr char patternByte(Pattern pattern, std::size_t i) {
  return pattern == Pattern::kBinary ? patternByte(i) : textPatternByte(i);
}

// The first count bytes of a pattern, for comparing with what was read.
std::string patternBytes(Pattern pattern, std::size_t count);

// Up to maxCount bytes of the pattern from index `from` on, as one
// contiguous run of a static table, so that bulk replies are sent straight
// from it without building them. The run is at most kPatternRun bytes.
inline constexpr std::size_t kPatternRun = 64 * 1024;
std::string_view patternRun(Pattern pattern, std::size_t from,
                            std::size_t maxCount);

}  // namespace zt::sim

#endif
