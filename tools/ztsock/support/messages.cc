#include "tools/ztsock/support/messages.h"

#include <cstdio>

namespace zt::tool {
namespace {

void printLine(std::string_view prefix, std::string_view text) {
  std::string line(prefix);
  line.append(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void printError(std::string_view text) { printLine(kErrorPrefix, text); }

void printWarning(std::string_view text) { printLine(kWarningPrefix, text); }

}  // namespace zt::tool
