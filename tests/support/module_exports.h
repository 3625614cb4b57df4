// The names a built module exports, read the system's own way: nm's list of
// defined dynamic symbols on POSIX (module_exports_posix.cc), the export
// directory of the DLL's image on Windows (module_exports_win32.cc).
#ifndef ZTSOCK_TESTS_SUPPORT_MODULE_EXPORTS_H
#define ZTSOCK_TESTS_SUPPORT_MODULE_EXPORTS_H

#include <set>
#include <string>

namespace zt::testing {

// Empty when the module cannot be read.
std::set<std::string> exportedSymbols(const std::string &path);

}  // namespace zt::testing

#endif
