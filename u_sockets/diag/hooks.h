// Silent diagnostic hooks: object dumps and trace points stand where the
// driver has something worth saying to a developer, and print nothing.
#ifndef ZTSOCK_DIAG_HOOKS_H
#define ZTSOCK_DIAG_HOOKS_H

#include <cstdint>

namespace zt {

// Takes a dump line (printf rules); discards it. Returns 0.
std::int32_t debugPrint(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

// Takes a trace point: either a trace-file path then a format and its values,
// or a format and its values alone. Discards everything.
void trace(const char *text, ...);

}  // namespace zt

#endif
