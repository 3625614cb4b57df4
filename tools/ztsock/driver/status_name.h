// Names for the driver's status numbers and read reason bits, so that every
// line the tool prints gives the number together with its meaning.
#ifndef ZTSOCK_TOOLS_ZTSOCK_DRIVER_STATUS_NAME_H
#define ZTSOCK_TOOLS_ZTSOCK_DRIVER_STATUS_NAME_H

#include <cstdint>
#include <string>

namespace zt::tool {

// "ZT_NO_CONNECTION" for 6; "unknown status" for a number the header does
// not define.
const char *statusName(std::int32_t status);

// "status 6 (ZT_NO_CONNECTION)".
std::string describeStatus(std::int32_t status);

// "0x2 (term byte)", "0x3 (size, term byte)", "0x0 (none)".
std::string describeReason(std::uint32_t reason);

}  // namespace zt::tool

#endif
