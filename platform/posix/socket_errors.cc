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

}  // namespace plat
