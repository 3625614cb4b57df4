// The driver commands every session kind answers.
#include <cstring>

#include "u_sockets/diag/report.h"
#include "u_sockets/session/peer_host_name.h"
#include "u_sockets/session/session.h"
#include "u_sockets/tree/resource.h"

namespace zt {

StatusCode Session::docmd(std::uintptr_t, CallContext *, std::uint32_t command,
                          std::int32_t size, std::uintptr_t, void *data) {
  auto &d = socket_drvrdata;
  switch (command) {
    case ZT_CMD_INTERFACE_TYPE:
      storeWord(data, ZT_INTERFACE_TYPE);
      return ZT_OK;
    case ZT_CMD_LOGICAL_UNIT:
      storeWord(data, static_cast<std::uint32_t>(resource()->getLogicalUnit()));
      return ZT_OK;
    case ZT_CMD_NOOP:
      return ZT_OK;
    case ZT_CMD_ZERO:
      storeWord(data, 0);
      return ZT_OK;
    case ZT_CMD_IDENTIFICATION: {
      const std::uint16_t values[2] = {14, 0x0580};
      std::memcpy(data, values, sizeof values);
      return ZT_OK;
    }
    case ZT_CMD_PEER_ADDRESS:
      if (size < 4) return ZT_BAD_PARAMETER;
      storeWord(data, d.peerAddress);
      return ZT_OK;
    case ZT_CMD_PEER_HOST_NAME:
      return copyPeerHostName(d, size, data);
    case ZT_CMD_SET_KEEPALIVE:
    case ZT_CMD_SET_NODELAY: {
      const std::int32_t on =
          *static_cast<const std::uint8_t *>(data) != 0 ? 1 : 0;
      const auto opt = command == ZT_CMD_SET_KEEPALIVE
                           ? plat::SockOpt::kKeepAlive
                           : plat::SockOpt::kNoDelay;
      if (plat::sockSetOption(d.sockets.data(), opt, &on, sizeof on) ==
          plat::kSocketError) {
        return handleSocketError(plat::kSocketError);
      }
      return ZT_OK;
    }
    case ZT_CMD_GET_KEEPALIVE:
    case ZT_CMD_GET_NODELAY: {
      // The host's area may be a single byte: ask for one.
      int length = 1;
      const auto opt = command == ZT_CMD_GET_KEEPALIVE
                           ? plat::SockOpt::kKeepAlive
                           : plat::SockOpt::kNoDelay;
      if (plat::sockGetOption(d.sockets.data(), opt, data, &length) ==
          plat::kSocketError) {
        return handleSocketError(plat::kSocketError);
      }
      return ZT_OK;
    }
    default:
      reportError(
          "ERROR, Session::docmd, unsupported DOCMD 0x%x.  Make sure the "
          "command you are calling is supported on this session type (device "
          "or commander) and on this interface type (SOCKET).",
          command);
      return ZT_NOT_SUPPORTED;
  }
}

}  // namespace zt
