#include <cstdio>
#include <memory>

#include "tests/support/module_exports.h"

namespace zt::testing {

std::set<std::string> exportedSymbols(const std::string &path) {
  const std::string command = "nm -D --defined-only '" + path + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"),
                                              pclose);
  std::set<std::string> names;
  if (!pipe) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    char address[64];
    char type[8];
    char name[400];
    if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3) {
      names.insert(name);
    }
  }
  return names;
}

}  // namespace zt::testing
