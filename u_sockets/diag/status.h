// The status numbers every operation of the driver returns; the values are
// the host's (ZtStatus in the public header).
#ifndef ZTSOCK_DIAG_STATUS_H
#define ZTSOCK_DIAG_STATUS_H

#include <cstdint>

#include "ztsock/ztsock.h"

namespace zt {

using StatusCode = std::int32_t;

}  // namespace zt

#endif
