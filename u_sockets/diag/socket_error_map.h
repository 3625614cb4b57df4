// The one place where socket error numbers become statuses.
#ifndef ZTSOCK_DIAG_SOCKET_ERROR_MAP_H
#define ZTSOCK_DIAG_SOCKET_ERROR_MAP_H

#include <cstdint>

#include "u_sockets/diag/status.h"

namespace zt {

// Reports "Error #<code>: <system text>" and returns the status for code
// (ZT_IO_ERROR for any number the table does not list). traceFlag asks for the
// error-log trace as well.
StatusCode mapSocketError(std::int32_t code, bool traceFlag);

// The status for code, without a report (the table alone).
StatusCode statusForSocketError(std::int32_t code);

}  // namespace zt

#endif
