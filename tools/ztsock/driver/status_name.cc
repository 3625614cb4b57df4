#include "tools/ztsock/driver/status_name.h"

#include <cstdio>

#include "ztsock/ztsock.h"

namespace zt::tool {

const char *statusName(std::int32_t status) {
  switch (status) {
    case ZT_OK:
      return "ZT_OK";
    case ZT_BAD_ADDRESS:
      return "ZT_BAD_ADDRESS";
    case ZT_BAD_SESSION:
      return "ZT_BAD_SESSION";
    case ZT_BAD_PARAMETER:
      return "ZT_BAD_PARAMETER";
    case ZT_NO_CONNECTION:
      return "ZT_NO_CONNECTION";
    case ZT_NOT_SUPPORTED:
      return "ZT_NOT_SUPPORTED";
    case ZT_NO_RESOURCES:
      return "ZT_NO_RESOURCES";
    case ZT_TIMEOUT:
      return "ZT_TIMEOUT";
    case ZT_OVERFLOW:
      return "ZT_OVERFLOW";
    case ZT_IO_ERROR:
      return "ZT_IO_ERROR";
    case ZT_NOT_IMPLEMENTED:
      return "ZT_NOT_IMPLEMENTED";
    case ZT_IN_PROGRESS:
      return "ZT_IN_PROGRESS";
    default:
      return "unknown status";
  }
}

std::string describeStatus(std::int32_t status) {
  return "status " + std::to_string(status) + " (" + statusName(status) + ")";
}

std::string describeReason(std::uint32_t reason) {
  struct Bit {
    std::uint32_t bit;
    const char *name;
  };
  static constexpr Bit kBits[] = {{ZT_REASON_SIZE, "size"},
                                  {ZT_REASON_TERM_BYTE, "term byte"},
                                  {ZT_REASON_TERM_CHAR, "term char"}};
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", reason);
  std::string names;
  std::uint32_t rest = reason;
  for (const Bit &b : kBits) {
    if ((reason & b.bit) == 0) continue;
    if (!names.empty()) names += ", ";
    names += b.name;
    rest &= ~b.bit;
  }
  if (rest != 0) {
    if (!names.empty()) names += ", ";
    names += "unknown bits";
  }
  if (names.empty()) names = "none";
  return std::string(hex) + " (" + names + ")";
}

}  // namespace zt::tool
