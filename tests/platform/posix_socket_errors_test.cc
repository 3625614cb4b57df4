// The POSIX translation tables: errno and resolver codes to socket error
// numbers.
#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "platform/socket_errors.h"

namespace {

// One row of the table below: the errno value, its name for failure output, and the expected
// number. The expectation is a literal, so a changed constant in socket_errors.h cannot shift both
// sides of the comparison together.
struct ErrnoCase {
  int err;
  const char *name;
  std::int32_t expected;
};

std::ostream &operator<<(std::ostream &os, const ErrnoCase &c) {
  return os << c.name << " -> " << c.expected;
}

// #e turns the macro's own name into text before it is expanded, so a failing row prints as EPIPE
// -> 10058 and not as a bare system number.
#define ROW(e, code) \
  ErrnoCase { e, #e, code }

// Several errno values may share one number: ENOBUFS and ENOMEM both give 10055. On Linux
// EWOULDBLOCK and EAGAIN are the same value, so their rows must agree.
constexpr ErrnoCase kErrnoCases[] = {
    ROW(EWOULDBLOCK, 10035),
    ROW(EAGAIN, 10035),
    ROW(EINPROGRESS, 10035),
    ROW(EALREADY, 10037),
    ROW(ENOTSOCK, 10038),
    ROW(EDESTADDRREQ, 10039),
    ROW(EMSGSIZE, 10040),
    ROW(EPROTOTYPE, 10041),
    ROW(ENOPROTOOPT, 10042),
    ROW(EPROTONOSUPPORT, 10043),
    ROW(ESOCKTNOSUPPORT, 10044),
    ROW(EOPNOTSUPP, 10045),
    ROW(EAFNOSUPPORT, 10047),
    ROW(EADDRINUSE, 10048),
    ROW(EADDRNOTAVAIL, 10049),
    ROW(ENETDOWN, 10050),
    ROW(ENETUNREACH, 10051),
    ROW(ENETRESET, 10052),
    ROW(ECONNABORTED, 10053),
    ROW(ECONNRESET, 10054),
    ROW(ENOBUFS, 10055),
    ROW(ENOMEM, 10055),
    ROW(EISCONN, 10056),
    ROW(ENOTCONN, 10057),
    ROW(EPIPE, 10058),
    ROW(ESHUTDOWN, 10058),
    ROW(ETIMEDOUT, 10060),
    ROW(ECONNREFUSED, 10061),
    ROW(ENAMETOOLONG, 10063),
    ROW(EHOSTDOWN, 10064),
    ROW(EHOSTUNREACH, 10065),
    ROW(EBADF, 10009),
    ROW(EACCES, 10013),
    ROW(EPERM, 10013),
    ROW(EFAULT, 10014),
    ROW(EINVAL, 10022),
    ROW(EMFILE, 10024),
    ROW(ENFILE, 10024),
    ROW(EINTR, 10004),
    // No counterpart: 10000 + errno still names the cause.
    ROW(ENOENT, 10000 + ENOENT),
    ROW(EIO, 10000 + EIO),
    ROW(ENOSPC, 10000 + ENOSPC),
    // No failure at all stays none.
    ErrnoCase{0, "0", 0},
};

#undef ROW

TEST(SocketErrorFromErrno, FollowsTheTable) {
  for (const ErrnoCase &c : kErrnoCases) {
    // All rows run in one test and a mismatch does not end the loop, so the streamed row tells
    // which one failed.
    EXPECT_EQ(plat::socketErrorFromErrno(c.err), c.expected) << c;
  }
}

struct ResolverCase {
  int gai;
  const char *name;
  std::int32_t expected;
};

std::ostream &operator<<(std::ostream &os, const ResolverCase &c) {
  return os << c.name << " -> " << c.expected;
}

#define ROW(e, code) \
  ResolverCase { e, #e, code }

// EAI_NODATA and EAI_ADDRFAMILY are extensions that a C library may not define, hence the guards.
// Code 0 is success and must stay 0.
constexpr ResolverCase kResolverCases[] = {
    ROW(EAI_NONAME, 11001),
#ifdef EAI_NODATA
    ROW(EAI_NODATA, 11001),
#endif
    ROW(EAI_AGAIN, 11002),      ROW(EAI_FAIL, 11003),
#ifdef EAI_ADDRFAMILY
    ROW(EAI_ADDRFAMILY, 11004),
#endif
    ROW(EAI_MEMORY, 10055),     ROW(EAI_FAMILY, 10047), ROW(0, 0),
};

#undef ROW

TEST(SocketErrorFromResolver, FollowsTheTable) {
  for (const ResolverCase &c : kResolverCases) {
    EXPECT_EQ(plat::socketErrorFromResolver(c.gai), c.expected) << c;
  }
}

TEST(SocketErrorFromResolver, SystemFailureTakesErrno) {
  // EAI_SYSTEM means that the cause is in errno, so errno is set directly before each call.
  errno = ECONNREFUSED;
  EXPECT_EQ(plat::socketErrorFromResolver(EAI_SYSTEM), 10061);
  errno = EMFILE;
  EXPECT_EQ(plat::socketErrorFromResolver(EAI_SYSTEM), 10024);
  // Translating errno 0 alone would give 0, which reads as success, although the resolver did
  // fail.
  errno = 0;
  EXPECT_NE(plat::socketErrorFromResolver(EAI_SYSTEM), 0);
}

TEST(SocketErrorFromResolver, UnknownCodeIsStillAFailure) {
  EXPECT_EQ(plat::socketErrorFromResolver(-9999), plat::kSockNoRecovery);
}

}  // namespace
