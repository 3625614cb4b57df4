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
  // "crlf": the driver ends the read at the line feed, and a carriage
  // return before it belongs to the terminator as well.
  bool crlf = false;

  friend bool operator==(const TermSetting &, const TermSetting &) = default;

  // How many bytes at the end of text are its terminator (0 when it has
  // none), so that a reply is shown without it.
  std::size_t terminatorLength(std::string_view text) const;
};

// Accepts "none"; "lf", "cr", "crlf", "nul"; the escapes "\n", "\r", "\t",
// "\0",
// "\\" and "\xHH"; any single character, itself (so "0" is the digit); and
// a number of at least two characters, decimal or 0x-hex, 0..255 ("10",
// "0x0a"). Names are case-insensitive. On failure returns nullopt and says
// why in *error (if given).
std::optional<TermSetting> parseTermSetting(std::string_view text,
                                            std::string *error);

// "\n (0x0a)", "';' (0x3b)", "\r\n (0x0d 0x0a)", "none".
std::string describeTerm(const TermSetting &term);

// What the tool appends to each text it writes: --write-term lf, crlf, cr
// or none (case-insensitive). nullopt for anything else.
std::optional<std::string> parseWriteTerm(std::string_view text);

}  // namespace zt::tool

#endif
