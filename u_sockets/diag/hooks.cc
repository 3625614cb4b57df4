#include "u_sockets/diag/hooks.h"

namespace zt {

// Both hooks keep their call sites (the dumps and trace points say where the
// driver has something to show a developer) without producing any output in
// the host's process.

std::int32_t debugPrint(const char *format, ...) {
  (void)format;
  return 0;
}

void trace(const char *text, ...) { (void)text; }

}  // namespace zt
