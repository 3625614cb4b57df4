#include "tools/ztsock/support/json_text.h"

#include <cstdio>

#include "tools/ztsock/support/output_escape.h"

namespace zt::tool {

std::string jsonString(std::string_view bytes) {
  TerminalEscaper escaper;
  const std::string shown = escaper.add(bytes) + escaper.finish();
  std::string out = "\"";
  for (char ch : shown) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

}  // namespace zt::tool
