// The system's loader for the host: one implementation per platform
// (dynamic_library_posix.cc with dlopen, dynamic_library_win32.cc with
// LoadLibrary), chosen by host/CMakeLists.txt.
#ifndef ZTSOCK_HOST_DYNAMIC_LIBRARY_H
#define ZTSOCK_HOST_DYNAMIC_LIBRARY_H

#include <string>

namespace zt::host::detail {

// Loads the library at path, resolving everything now. null with the
// loader's message in *error on failure.
void *openLibrary(const std::string &path, std::string *error);
// The address of the exported name, or null with the message in *error.
void *findSymbol(void *library, const char *name, std::string *error);
// Unloads the library (its unload runs). false with the message in *error.
bool closeLibrary(void *library, std::string *error);

}  // namespace zt::host::detail

#endif
