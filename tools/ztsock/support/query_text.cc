#include "tools/ztsock/support/query_text.h"

namespace zt::tool {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

bool headerIsQuery(std::string_view command) {
  std::size_t at = 0;
  while (at < command.size() && blank(command[at])) ++at;
  std::size_t end = at;
  while (end < command.size() && !blank(command[end]) && command[end] != '\r' &&
         command[end] != '\n') {
    ++end;
  }
  return end > at && command[end - 1] == '?';
}

}  // namespace

bool isQuery(std::string_view text) {
  while (true) {
    const std::size_t semicolon = text.find(';');
    if (headerIsQuery(text.substr(0, semicolon))) return true;
    if (semicolon == std::string_view::npos) return false;
    text.remove_prefix(semicolon + 1);
  }
}

}  // namespace zt::tool
