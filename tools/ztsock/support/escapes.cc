#include "tools/ztsock/support/escapes.h"

#include <cctype>
#include <cstdio>

namespace zt::tool {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    const char next = text[i + 1];
    switch (next) {
      case 'n':
        out += '\n';
        ++i;
        continue;
      case 'r':
        out += '\r';
        ++i;
        continue;
      case 't':
        out += '\t';
        ++i;
        continue;
      case '0':
        out += '\0';
        ++i;
        continue;
      case '\\':
        out += '\\';
        ++i;
        continue;
      case 'x': {
        const int high = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
        if (high < 0) break;
        const int low = i + 3 < text.size() ? hexDigit(text[i + 3]) : -1;
        if (low < 0) {
          out += static_cast<char>(high);
          i += 2;
        } else {
          out += static_cast<char>(high * 16 + low);
          i += 3;
        }
        continue;
      }
      default:
        break;
    }
    out += c;
  }
  return out;
}

std::string escapeForDisplay(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (std::isprint(static_cast<unsigned char>(c))) {
          out += c;
        } else {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x",
                        static_cast<unsigned char>(c));
          out += hex;
        }
    }
  }
  return out;
}

}  // namespace zt::tool
