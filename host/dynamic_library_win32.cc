// The Windows loader, as a Windows host loads the module: LoadLibrary by
// path, GetProcAddress for the undecorated export, FreeLibrary to unload.
#include <windows.h>

#include "host/dynamic_library.h"

namespace zt::host::detail {

namespace {

// The system's text for the thread's last error, with its number.
std::string loaderMessage() {
  const DWORD code = GetLastError();
  char *text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char *>(&text), 0, nullptr);
  std::string message = "error " + std::to_string(code);
  if (n > 0 && text != nullptr) {
    std::string body(text, n);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) {
      body.pop_back();
    }
    message += ": " + body;
  }
  if (text != nullptr) LocalFree(text);
  return message;
}

}  // namespace

void *openLibrary(const std::string &path, std::string *error) {
  // No error dialog for a module that is missing or broken.
  const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS);
  HMODULE library = LoadLibraryA(path.c_str());
  if (library == nullptr) *error = loaderMessage();
  SetErrorMode(previous);
  return reinterpret_cast<void *>(library);
}

void *findSymbol(void *library, const char *name, std::string *error) {
  FARPROC symbol = GetProcAddress(static_cast<HMODULE>(library), name);
  if (symbol == nullptr) *error = loaderMessage();
  return reinterpret_cast<void *>(symbol);
}

bool closeLibrary(void *library, std::string *error) {
  if (FreeLibrary(static_cast<HMODULE>(library))) return true;
  *error = loaderMessage();
  return false;
}

}  // namespace zt::host::detail
