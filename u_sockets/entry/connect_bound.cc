#include "u_sockets/entry/connect_bound.h"

#include <cstdlib>
#include <cstring>

#include "u_sockets/diag/report.h"

namespace zt {
namespace {

// The longest value a report shows; the rest is cut.
constexpr std::size_t kShownLength = 32;

bool parseMilliseconds(const char *text, std::int32_t *out) {
  std::int64_t value = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX) return false;
  }
  *out = static_cast<std::int32_t>(value);
  return true;
}

}  // namespace

std::int32_t connectBoundOf(const char *text, bool report) {
  if (text == nullptr || *text == '\0') return 0;
  std::int32_t ms = 0;
  if (parseMilliseconds(text, &ms)) return ms;
  if (!report) return 0;
  // The value came from outside: shown cut and with anything unprintable
  // replaced, so that it cannot break the host's log line.
  char shown[kShownLength + 1];
  std::size_t n = 0;
  for (; n < kShownLength && text[n] != '\0'; ++n) {
    const unsigned char c = static_cast<unsigned char>(text[n]);
    shown[n] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  shown[n] = '\0';
  reportError(
      "WARNING, ztsocketsocket_open, %s=\"%s%s\" is not a number of "
      "milliseconds from 0 to 2147483647, ignored: the connect takes the "
      "system's own time limit\n",
      kConnectTimeoutVariable, shown, text[n] != '\0' ? "..." : "");
  return 0;
}

std::int32_t connectBound(bool report) {
  return connectBoundOf(std::getenv(kConnectTimeoutVariable), report);
}

}  // namespace zt
