#include "u_sockets/entry/commander_bind.h"

#include <cstdlib>

#include "platform/socket_errors.h"
#include "u_sockets/diag/report.h"

namespace zt {
namespace {

// The longest value a report shows; the rest is cut.
constexpr std::size_t kShownLength = 40;

// The value as a report shows it: cut, and anything unprintable replaced,
// so that it cannot break the host's log line.
void showValue(const char *text, char (&shown)[kShownLength + 4]) {
  std::size_t n = 0;
  for (; n < kShownLength && text[n] != '\0'; ++n) {
    const auto c = static_cast<unsigned char>(text[n]);
    shown[n] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  if (text[n] != '\0') {
    for (int i = 0; i < 3; ++i) shown[n++] = '.';
  }
  shown[n] = '\0';
}

}  // namespace

bool commanderBindAddressOf(const char *text, std::uint32_t *addr) {
  if (text == nullptr || *text == '\0') {
    *addr = plat::kAddrAny;
    return true;
  }
  // Only the plain dotted form: the shortened and hex forms that host texts
  // allow would make a typo ("10.1") name some other address.
  std::uint8_t parts[4] = {};
  const char *p = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && *p++ != '.') return false;
    unsigned value = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      value = value * 10 + static_cast<unsigned>(*p - '0');
      if (++digits > 3 || value > 255) return false;
    }
    if (digits == 0) return false;
    parts[i] = static_cast<std::uint8_t>(value);
  }
  if (*p != '\0') return false;
  // Network byte order: the first part is the first byte in memory.
  std::uint32_t value = 0;
  auto *bytes = reinterpret_cast<std::uint8_t *>(&value);
  for (int i = 0; i < 4; ++i) bytes[i] = parts[i];
  *addr = value;
  return true;
}

int bindCommander(plat::Socket s, std::uint16_t port) {
  const char *text = std::getenv(kCommanderBindVariable);
  std::uint32_t addr = plat::kAddrAny;
  if (!commanderBindAddressOf(text, &addr)) {
    char shown[kShownLength + 4];
    showValue(text, shown);
    reportError(
        "ERROR, ztsocketsocket_open, %s=\"%s\" is not an IPv4 address "
        "(a.b.c.d) of this machine, the commander cannot listen there\n",
        kCommanderBindVariable, shown);
    plat::setLastSocketError(plat::kSockAddrNotAvail);
    return plat::kSocketError;
  }
  if (plat::sockBind(s, addr, port) == plat::kSocketError) {
    if (text != nullptr && *text != '\0') {
      // The report must not disturb the error the open translates.
      const std::int32_t error = plat::lastSocketError();
      char shown[kShownLength + 4];
      showValue(text, shown);
      reportError(
          "ERROR, ztsocketsocket_open, cannot listen at %s=\"%s\" port %u "
          "(socket error %d)\n",
          kCommanderBindVariable, shown, static_cast<unsigned>(port),
          static_cast<int>(error));
      plat::setLastSocketError(error);
    }
    return plat::kSocketError;
  }
  return 0;
}

}  // namespace zt
