#include <dlfcn.h>

#include "host/dynamic_library.h"

namespace zt::host::detail {

namespace {

std::string loaderMessage() {
  const char *message = dlerror();
  return message ? message : "unknown error";
}

}  // namespace

void *openLibrary(const std::string &path, std::string *error) {
  dlerror();
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) *error = loaderMessage();
  return library;
}

void *findSymbol(void *library, const char *name, std::string *error) {
  dlerror();
  void *symbol = dlsym(library, name);
  if (symbol == nullptr) *error = loaderMessage();
  return symbol;
}

bool closeLibrary(void *library, std::string *error) {
  if (dlclose(library) == 0) return true;
  *error = loaderMessage();
  return false;
}

}  // namespace zt::host::detail
