// The texts of the socket error numbers, shared by every backend so that a
// report reads the same whatever the platform: the system's own texts differ
// with its language and version, and some have none for these numbers.
#include <cstddef>

#include "platform/socket_errors.h"

namespace plat {

namespace {

struct TextRow {
  int32_t code;
  const char *text;
};

constexpr TextRow kTextTable[] = {
    {kSockOk, "The operation completed successfully.\r\n"},
    {kSockInterrupted, "A blocking call was interrupted.\r\n"},
    {kSockBadHandle, "The handle is not an open descriptor.\r\n"},
    {kSockAccess, "Permission to use the socket was denied.\r\n"},
    {kSockFault, "An address argument was not valid.\r\n"},
    {kSockInvalid, "An argument was not valid.\r\n"},
    {kSockTooManyOpen, "Too many sockets are open.\r\n"},
    {kSockWouldBlock, "The operation would block.\r\n"},
    {kSockInProgress, "A blocking operation is in progress.\r\n"},
    {kSockAlready, "The operation is already in progress.\r\n"},
    {kSockNotSocket, "The handle is not a socket.\r\n"},
    {kSockDestAddrRequired, "A destination address is required.\r\n"},
    {kSockMsgSize, "The message is too long.\r\n"},
    {kSockProtoType, "The protocol does not suit the socket type.\r\n"},
    {kSockNoProtoOpt, "The socket option is not known.\r\n"},
    {kSockProtoNoSupport, "The protocol is not supported.\r\n"},
    {kSockSocketNoSupport, "The socket type is not supported.\r\n"},
    {kSockOpNotSupported, "The operation is not supported on this socket.\r\n"},
    {kSockAfNoSupport, "The address family is not supported.\r\n"},
    {kSockAddrInUse, "The local address is already in use.\r\n"},
    {kSockAddrNotAvail, "The address is not available on this machine.\r\n"},
    {kSockNetDown, "The network is down.\r\n"},
    {kSockNetUnreachable, "The network cannot be reached.\r\n"},
    {kSockNetReset, "The network dropped the connection.\r\n"},
    {kSockConnAborted, "The connection was aborted on this machine.\r\n"},
    {kSockConnReset, "The connection was reset by the peer.\r\n"},
    {kSockNoBuffers, "No buffer space is available.\r\n"},
    {kSockIsConnected, "The socket is already connected.\r\n"},
    {kSockNotConnected, "The socket is not connected.\r\n"},
    {kSockShutdown, "The socket has been shut down.\r\n"},
    {kSockTimedOut, "The connection attempt timed out.\r\n"},
    {kSockConnRefused, "The peer refused the connection.\r\n"},
    {kSockNameTooLong, "The name is too long.\r\n"},
    {kSockHostDown, "The host is down.\r\n"},
    {kSockHostUnreachable, "The host cannot be reached.\r\n"},
    {kSockProcLimit, "Too many processes use the socket library.\r\n"},
    {kSockVersionNotSupported,
     "The socket library version is not supported.\r\n"},
    {kSockNotInitialised, "The socket library has not been started.\r\n"},
    {kSockHostNotFound, "No such host is known.\r\n"},
    {kSockTryAgain, "The host name could not be resolved for now.\r\n"},
    {kSockNoRecovery, "The name server failed unrecoverably.\r\n"},
    {kSockNoData, "The name has no address of the requested type.\r\n"},
};

constexpr const char kUnknownText[] = "An unknown socket error occurred.\r\n";

}  // namespace

const char *socketErrorText(int32_t code) {
  for (const TextRow &row : kTextTable) {
    if (row.code == code) return row.text;
  }
  return kUnknownText;
}

}  // namespace plat
