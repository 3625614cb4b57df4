#include "tools/ztsock/support/term_setting.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "tools/ztsock/support/escapes.h"

namespace zt::tool {
namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return out;
}

std::optional<unsigned> parseNumber(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  unsigned value = 0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() ||
      end != text.data() + text.size() || value > 255) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<TermSetting> parseTermSetting(std::string_view text,
                                            std::string *error) {
  const std::string name = lowered(text);
  if (name == "none") return TermSetting{false, 0};
  if (name == "lf") return TermSetting{true, '\n'};
  if (name == "cr") return TermSetting{true, '\r'};
  if (name == "crlf") return TermSetting{true, '\n', true};
  if (name == "nul") return TermSetting{true, 0};
  if (text.size() == 1) {
    return TermSetting{true, static_cast<std::uint8_t>(text[0])};
  }
  if (text.front() == '\\') {
    std::string decoded = unescape(text);
    if (decoded.size() == 1 && decoded != text) {
      return TermSetting{true, static_cast<std::uint8_t>(decoded[0])};
    }
  } else if (auto value = parseNumber(text)) {
    return TermSetting{true, static_cast<std::uint8_t>(*value)};
  }
  if (error) {
    *error = "bad termination byte '" + std::string(text) +
             "' (none, lf, cr, crlf, nul, \\n, a single character or "
             "0..255)";
  }
  return std::nullopt;
}

std::size_t TermSetting::terminatorLength(std::string_view text) const {
  if (!enabled || text.empty() ||
      static_cast<std::uint8_t>(text.back()) != byte) {
    return 0;
  }
  return crlf && text.size() >= 2 && text[text.size() - 2] == '\r' ? 2 : 1;
}

std::optional<std::string> parseWriteTerm(std::string_view text) {
  const std::string name = lowered(text);
  if (name == "lf") return std::string("\n");
  if (name == "crlf") return std::string("\r\n");
  if (name == "cr") return std::string("\r");
  if (name == "none") return std::string();
  return std::nullopt;
}

std::string describeTerm(const TermSetting &term) {
  if (!term.enabled) return "none";
  if (term.crlf) return "\\r\\n (0x0d 0x0a)";
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x", term.byte);
  std::string shown;
  switch (term.byte) {
    case '\n':
      shown = "\\n";
      break;
    case '\r':
      shown = "\\r";
      break;
    case '\t':
      shown = "\\t";
      break;
    case 0:
      shown = "\\0";
      break;
    default:
      shown = std::isprint(term.byte)
                  ? "'" + std::string(1, static_cast<char>(term.byte)) + "'"
                  : "byte";
  }
  return shown + " (" + hex + ")";
}

}  // namespace zt::tool
