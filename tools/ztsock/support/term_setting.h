// TermSetting: the byte that ends what the tool reads (a reply, a
// commander's message), or none, parsed from --term.
#ifndef ZTSOCK_TOOLS_ZTSOCK_SUPPORT_TERM_SETTING_H
#define ZTSOCK_TOOLS_ZTSOCK_SUPPORT_TERM_SETTING_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zt::tool {

struct TermSetting {
  bool enabled = true;
  std::uint8_t byte = '\n';

  friend bool operator==(const TermSetting &, const TermSetting &) = default;
};

// Accepts "none"; "lf", "cr", "nul"; the escapes "\n", "\r", "\t", "\0",
// "\\" and "\xHH"; any single character, itself (so "0" is the digit); and
// a number of at least two characters, decimal or 0x-hex, 0..255 ("10",
// "0x0a"). Names are case-insensitive. On failure returns nullopt and says
// why in *error (if given).
std::optional<TermSetting> parseTermSetting(std::string_view text,
                                            std::string *error);

// "\n (0x0a)", "';' (0x3b)", "none".
std::string describeTerm(const TermSetting &term);

}  // namespace zt::tool

#endif
