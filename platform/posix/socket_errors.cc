// The one translation point from errno and resolver codes to the socket
// error numbers the driver understands. Every failing system call in this
// layer passes its errno through socketErrorFromErrno right where it fails.
#include "platform/socket_errors.h"

#include <netdb.h>

#include <cerrno>
#include <cstddef>

namespace plat {

namespace {

struct ErrnoRow {
  int err;
  int32_t code;
};

// EAGAIN and EWOULDBLOCK are one value on Linux but not everywhere, so both
// rows stay; the first match wins. EINPROGRESS is what a non-blocking
// connect answers, which the driver knows as would-block.
constexpr ErrnoRow kErrnoTable[] = {
    {EWOULDBLOCK, kSockWouldBlock},
    {EAGAIN, kSockWouldBlock},
    {EINPROGRESS, kSockWouldBlock},
    {EALREADY, kSockAlready},
    {ENOTSOCK, kSockNotSocket},
    {EDESTADDRREQ, kSockDestAddrRequired},
    {EMSGSIZE, kSockMsgSize},
    {EPROTOTYPE, kSockProtoType},
    {ENOPROTOOPT, kSockNoProtoOpt},
    {EPROTONOSUPPORT, kSockProtoNoSupport},
    {ESOCKTNOSUPPORT, kSockSocketNoSupport},
    {EOPNOTSUPP, kSockOpNotSupported},
    {ENOTSUP, kSockOpNotSupported},
    {EAFNOSUPPORT, kSockAfNoSupport},
    {EADDRINUSE, kSockAddrInUse},
    {EADDRNOTAVAIL, kSockAddrNotAvail},
    {ENETDOWN, kSockNetDown},
    {ENETUNREACH, kSockNetUnreachable},
    {ENETRESET, kSockNetReset},
    {ECONNABORTED, kSockConnAborted},
    {ECONNRESET, kSockConnReset},
    // Sending after our own shutdown or after the peer's reset was taken.
    {EPIPE, kSockShutdown},
    {ESHUTDOWN, kSockShutdown},
    {ENOBUFS, kSockNoBuffers},
    {ENOMEM, kSockNoBuffers},
    {EISCONN, kSockIsConnected},
    {ENOTCONN, kSockNotConnected},
    {ETIMEDOUT, kSockTimedOut},
    {ECONNREFUSED, kSockConnRefused},
    {ENAMETOOLONG, kSockNameTooLong},
    {EHOSTDOWN, kSockHostDown},
    {EHOSTUNREACH, kSockHostUnreachable},
    {EBADF, kSockBadHandle},
    {EACCES, kSockAccess},
    {EPERM, kSockAccess},
    {EFAULT, kSockFault},
    {EINVAL, kSockInvalid},
    {EMFILE, kSockTooManyOpen},
    {ENFILE, kSockTooManyOpen},
    {EINTR, kSockInterrupted},
};

struct ResolverRow {
  int gai;
  int32_t code;
};

// EAI_SYSTEM is not listed: its cause is in errno.
constexpr ResolverRow kResolverTable[] = {
    {EAI_NONAME, kSockHostNotFound},
#ifdef EAI_NODATA
    {EAI_NODATA, kSockHostNotFound},
#endif
    {EAI_AGAIN, kSockTryAgain},           {EAI_FAIL, kSockNoRecovery},
#ifdef EAI_ADDRFAMILY
    {EAI_ADDRFAMILY, kSockNoData},
#endif
    {EAI_MEMORY, kSockNoBuffers},         {EAI_FAMILY, kSockAfNoSupport},
    {EAI_SOCKTYPE, kSockSocketNoSupport}, {EAI_BADFLAGS, kSockInvalid},
    {EAI_SERVICE, kSockInvalid},          {EAI_OVERFLOW, kSockFault},
};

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

int32_t socketErrorFromErrno(int err) {
  // 0 is no failure at all; it must not turn into a made-up error number.
  if (err == 0) return kSockOk;
  for (const ErrnoRow &row : kErrnoTable) {
    if (row.err == err) return row.code;
  }
  return 10000 + err;
}

int32_t socketErrorFromResolver(int gaiCode) {
  if (gaiCode == 0) return kSockOk;
  if (gaiCode == EAI_SYSTEM) {
    const int32_t code = socketErrorFromErrno(errno);
    // A system failure that left no errno is still a failure.
    return code != kSockOk ? code : kSockNoRecovery;
  }
  for (const ResolverRow &row : kResolverTable) {
    if (row.gai == gaiCode) return row.code;
  }
  return kSockNoRecovery;
}

const char *socketErrorText(int32_t code) {
  for (const TextRow &row : kTextTable) {
    if (row.code == code) return row.text;
  }
  return kUnknownText;
}

}  // namespace plat
