// Finds the driver module for the tool: given on the command line, named by
// ZTSOCK_MODULE, installed beside the tool, or built beside it.
#ifndef ZTSOCK_TOOLS_ZTSOCK_DRIVER_MODULE_LOCATOR_H
#define ZTSOCK_TOOLS_ZTSOCK_DRIVER_MODULE_LOCATOR_H

#include <optional>
#include <string>
#include <vector>

namespace zt::tool {

struct ModuleSearch {
  std::optional<std::string> found;  // the first candidate that exists
  std::vector<std::string> tried;    // every candidate, in order
};

// An explicit path (--module) is taken as it is, existing or not, and so is
// a non-empty ZTSOCK_MODULE: the loader then says what is wrong with it.
// Otherwise, relative to the directory of the running executable
// (/proc/self/exe): the same directory, the install layout's library
// directory (../lib/ztsock), and the build tree's module directory.
ModuleSearch locateModule(const std::string &explicitPath);

// The directory the running executable lives in, or "" when unknown.
std::string executableDirectory();

}  // namespace zt::tool

#endif
