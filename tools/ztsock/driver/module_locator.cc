#include "tools/ztsock/driver/module_locator.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

// The build passes the module's file name and where it lies relative to the
// tool, installed and in the build tree; these are stand-ins for a build
// that does not.
#ifndef ZT_MODULE_FILE_NAME
#define ZT_MODULE_FILE_NAME "ztsock32.so"
#endif
#ifndef ZT_INSTALLED_MODULE_DIR
#define ZT_INSTALLED_MODULE_DIR "../lib/ztsock"
#endif
#ifndef ZT_BUILT_MODULE_DIR
#define ZT_BUILT_MODULE_DIR "../../u_sockets"
#endif

namespace zt::tool {

#ifndef _WIN32  // executable_directory_win32.cc
std::string executableDirectory() {
  std::error_code error;
  std::filesystem::path exe =
      std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "";
  return exe.parent_path().string();
}
#endif

ModuleSearch locateModule(const std::string &explicitPath) {
  ModuleSearch search;
  if (!explicitPath.empty()) {
    search.tried.push_back(explicitPath);
    search.found = explicitPath;
    return search;
  }
  if (const char *env = std::getenv("ZTSOCK_MODULE"); env && *env) {
    search.tried.push_back(env);
    search.found = env;
    return search;
  }
  const std::filesystem::path dir = executableDirectory();
  if (dir.empty()) return search;
  // The install layout first, so that an installed tool never picks up a
  // stray build; ../lib/ztsock is there for a libdir that is not "lib".
  const char *const kDirectories[] = {".", ZT_INSTALLED_MODULE_DIR,
                                      "../lib/ztsock", ZT_BUILT_MODULE_DIR,
                                      "../u_sockets"};
  for (const char *sub : kDirectories) {
    const std::string candidate =
        (dir / sub / ZT_MODULE_FILE_NAME).lexically_normal().string();
    bool seen = false;
    for (const std::string &t : search.tried) seen = seen || t == candidate;
    if (seen) continue;
    search.tried.push_back(candidate);
    std::error_code error;
    if (!search.found && std::filesystem::is_regular_file(candidate, error)) {
      search.found = candidate;
    }
  }
  return search;
}

}  // namespace zt::tool
