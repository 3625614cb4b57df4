// Socket error numbers as the driver sees them: the 100xx / 110xx numbers
// that the driver's original platform reports. The POSIX layer maps errno and
// resolver codes onto these in one table (posix/socket_errors.cc), right
// where a system call fails, so that driver code only ever sees these.
#ifndef ZTSOCK_PLATFORM_SOCKET_ERRORS_H
#define ZTSOCK_PLATFORM_SOCKET_ERRORS_H

#include <cstdint>

namespace plat {

enum SocketError : int32_t {
  kSockOk = 0,
  kSockInterrupted = 10004,  // interrupted call (never seen: retried inside)
  kSockBadHandle = 10009,    // not an open descriptor
  kSockAccess = 10013,       // permission denied
  kSockFault = 10014,        // bad address argument
  kSockInvalid = 10022,      // invalid argument
  kSockTooManyOpen = 10024,  // out of descriptors
  kSockWouldBlock = 10035,   // non-blocking call would block
  kSockInProgress = 10036,   // a blocking operation is in progress
  kSockAlready = 10037,      // operation already in progress
  kSockNotSocket = 10038,    // descriptor is not a socket
  kSockDestAddrRequired = 10039,
  kSockMsgSize = 10040,  // message too long
  kSockProtoType = 10041,
  kSockNoProtoOpt = 10042,  // unknown option
  kSockProtoNoSupport = 10043,
  kSockSocketNoSupport = 10044,
  kSockOpNotSupported = 10045,
  kSockAfNoSupport = 10047,
  kSockAddrInUse = 10048,     // local address already in use
  kSockAddrNotAvail = 10049,  // address not available on this machine
  kSockNetDown = 10050,
  kSockNetUnreachable = 10051,
  kSockNetReset = 10052,
  kSockConnAborted = 10053,  // connection aborted
  kSockConnReset = 10054,    // connection reset by the peer
  kSockNoBuffers = 10055,    // out of buffer space
  kSockIsConnected = 10056,
  kSockNotConnected = 10057,  // socket not connected
  kSockShutdown = 10058,      // socket already shut down
  kSockTimedOut = 10060,      // connection timed out
  kSockConnRefused = 10061,   // connection refused
  kSockNameTooLong = 10063,
  kSockHostDown = 10064,
  kSockHostUnreachable = 10065,
  kSockProcLimit = 10067,
  kSockVersionNotSupported = 10092,  // start-up asked for no version
  kSockNotInitialised = 10093,
  kSockHostNotFound = 11001,  // authoritative: no such host
  kSockTryAgain = 11002,      // non-authoritative / temporary failure
  kSockNoRecovery = 11003,    // unrecoverable resolver failure
  kSockNoData = 11004,        // the name has no address of the asked type
};

// Socket error number for an errno value. An errno with no counterpart gives
// 10000 + errno, which no table of the driver lists (so it translates to an
// I/O error) but which still names the cause in a report.
int32_t socketErrorFromErrno(int err);

// Socket error number for a getaddrinfo / getnameinfo result code.
int32_t socketErrorFromResolver(int gaiCode);

// The system's short text for a socket error number, ending in CR LF as the
// original platform's texts do. Never null; unknown numbers get a generic
// text. The text is static: nothing to release.
const char *socketErrorText(int32_t code);

}  // namespace plat

#endif
