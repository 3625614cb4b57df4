// clang-format off
#include <windows.h>
// clang-format on

#include "tests/support/module_exports.h"

namespace zt::testing {

std::set<std::string> exportedSymbols(const std::string &path) {
  std::set<std::string> names;
  // Mapped as an image but not run: its DllMain must not count here.
  HMODULE module =
      LoadLibraryExA(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (module == nullptr) return names;
  const auto *base = reinterpret_cast<const unsigned char *>(module);
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  const auto *nt =
      reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY &entry =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (entry.VirtualAddress != 0 && entry.Size != 0) {
    const auto *exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(
        base + entry.VirtualAddress);
    const auto *nameOffsets =
        reinterpret_cast<const DWORD *>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
      names.insert(reinterpret_cast<const char *>(base + nameOffsets[i]));
    }
  }
  FreeLibrary(module);
  return names;
}

}  // namespace zt::testing
