// Contract suite for the texts of platform/socket_errors.h.
#include "platform/socket_errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Asks for at least one character before the line end. The n > 2 test comes first, so a bare
// "\r\n" is rejected and text + n - 2 cannot point before the start of a shorter string.
bool endsInCrLf(const char *text) {
  const std::size_t n = std::strlen(text);
  return n > 2 && std::strcmp(text + n - 2, "\r\n") == 0;
}

class SocketErrorTextTest : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(SocketErrorTextTest, IsALineOfItsOwn) {
  const char *text = plat::socketErrorText(GetParam());
  // Fatal on null, since the next check runs strlen on the text.
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(endsInCrLf(text)) << '"' << text << '"';
  // -12345 is no known number and so yields the fallback line; a listed number that returns the
  // same line has no text of its own.
  EXPECT_STRNE(text, plat::socketErrorText(-12345)) << "generic text";
}

INSTANTIATE_TEST_SUITE_P(
    KnownNumbers, SocketErrorTextTest,
    ::testing::Values(
        plat::kSockBadHandle, plat::kSockAccess, plat::kSockFault,
        plat::kSockInvalid, plat::kSockTooManyOpen, plat::kSockWouldBlock,
        plat::kSockInProgress, plat::kSockAlready, plat::kSockNotSocket,
        plat::kSockMsgSize, plat::kSockNoProtoOpt, plat::kSockOpNotSupported,
        plat::kSockAfNoSupport, plat::kSockAddrInUse, plat::kSockAddrNotAvail,
        plat::kSockNetDown, plat::kSockNetUnreachable, plat::kSockNetReset,
        plat::kSockConnAborted, plat::kSockConnReset, plat::kSockNoBuffers,
        plat::kSockIsConnected, plat::kSockNotConnected, plat::kSockShutdown,
        plat::kSockTimedOut, plat::kSockConnRefused, plat::kSockNameTooLong,
        plat::kSockHostDown, plat::kSockHostUnreachable, plat::kSockProcLimit,
        plat::kSockHostNotFound, plat::kSockTryAgain, plat::kSockNoRecovery,
        plat::kSockNoData));

TEST(SocketErrorText, UnknownNumbersShareAGenericLine) {
  const char *generic = plat::socketErrorText(-12345);
  ASSERT_NE(generic, nullptr);
  EXPECT_TRUE(endsInCrLf(generic));
  // 10999 has the 10000 + errno form that the POSIX translation gives to causes without a
  // counterpart, and it too must get the fallback line.
  EXPECT_STREQ(plat::socketErrorText(10000 + 999), generic);
  EXPECT_STREQ(plat::socketErrorText(123456789), generic);
}

// The parameterized test compares each text with the fallback alone; this one shows that two known
// numbers keep separate texts.
TEST(SocketErrorText, ConnectionResetAndTimeoutDiffer) {
  EXPECT_STRNE(plat::socketErrorText(plat::kSockConnReset),
               plat::socketErrorText(plat::kSockTimedOut));
}

}  // namespace
