#include "u_sockets/diag/socket_error_map.h"

#include "platform/socket_errors.h"
#include "u_sockets/diag/hooks.h"
#include "u_sockets/diag/report.h"

namespace zt {
namespace {

struct SocketErrorStatus {
  std::int32_t code;
  StatusCode status;
};

// Every socket error the driver knows how to describe to the host; anything
// else (would-block, 0, negative numbers included) is a plain I/O error.
constexpr SocketErrorStatus kSocketErrorTable[] = {
    {plat::kSockInvalid, ZT_BAD_PARAMETER},
    {plat::kSockInProgress, ZT_IN_PROGRESS},
    {plat::kSockNetDown, ZT_NO_CONNECTION},
    {plat::kSockNetUnreachable, ZT_BAD_ADDRESS},
    {plat::kSockConnAborted, ZT_NO_CONNECTION},
    {plat::kSockConnReset, ZT_NO_CONNECTION},
    {plat::kSockNoBuffers, ZT_NO_RESOURCES},
    {plat::kSockNotConnected, ZT_NO_CONNECTION},
    {plat::kSockShutdown, ZT_NO_CONNECTION},
    {plat::kSockTimedOut, ZT_TIMEOUT},
    {plat::kSockConnRefused, ZT_NO_CONNECTION},
    {plat::kSockHostDown, ZT_NO_CONNECTION},
    {plat::kSockProcLimit, ZT_NO_RESOURCES},
    {plat::kSockHostNotFound, ZT_BAD_ADDRESS},
};

}  // namespace

StatusCode statusForSocketError(std::int32_t code) {
  for (const SocketErrorStatus &row : kSocketErrorTable) {
    if (row.code == code) return row.status;
  }
  return ZT_IO_ERROR;
}

StatusCode mapSocketError(std::int32_t code, bool traceFlag) {
  // The platform's text is static and never null, so there is nothing to
  // release and no missing-text case to cover.
  const char *text = plat::socketErrorText(code);
  reportError("Error #%d: %s", code, text);
  if (traceFlag) trace("c:\\kqr\\errlog.txt", "Error #%d: %s", code, text);
  return statusForSocketError(code);
}

}  // namespace zt
