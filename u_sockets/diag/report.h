// Error reports for the host's log callback: "ztsocket: ", the date when the
// platform's version word asks for it, then the message. Every message of the
// driver goes through reportError.
#ifndef ZTSOCK_DIAG_REPORT_H
#define ZTSOCK_DIAG_REPORT_H

#include <cstdarg>
#include <cstdint>

namespace zt {

// Formats and delivers one report (printf rules). Returns the length of the
// message part as vsnprintf counts it, delivered or not; 0 when no callback
// is registered (then nothing is formatted). A message containing
// "ignorethis" is formatted but not delivered. The whole text is cut to fit
// 1024 bytes with its terminating zero.
std::int32_t reportError(const char *format, ...)
    __attribute__((format(printf, 1, 2)));
std::int32_t reportErrorV(const char *format, std::va_list args);

}  // namespace zt

#endif
