// Where the tool itself lies on Windows, from the loader's own record of
// the program (there is no /proc there).
// clang-format off
#include <windows.h>
// clang-format on

#include <filesystem>
#include <string>

#include "tools/ztsock/driver/module_locator.h"

namespace zt::tool {

std::string executableDirectory() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return "";
  return std::filesystem::path(path, path + length).parent_path().string();
}

}  // namespace zt::tool
