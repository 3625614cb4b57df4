// handleSocketError: how a socket failure of a session becomes the status
// of the failing operation, which failures end the connection for good, and
// that the dropped connection is released at once (its peer sees the end).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>

#include "platform/socket.h"
#include "platform/socket_errors.h"
#include "tests/platform/loopback.h"
#include "tests/support/log_capture.h"
#include "u_sockets/session/dev_session.h"

namespace zt {
namespace {

// A device session that was never initialised (so no listener thread), its
// data socket one end of a loopback connection whose other end the test
// keeps.
class SocketErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_.socket_drvrdata.sockets.handData(pair_.client.release());
  }
  void TearDown() override { session_.socket_drvrdata.sockets.closeData(); }

  plat::Socket dataSocket() { return session_.socket_drvrdata.sockets.data(); }

  // Whether the peer sees the connection end (bounded wait).
  bool peerSeesEnd() {
    if (plat::sockWait(pair_.server.get(), plat::WaitFor::kRead, 10000) != 1) {
      return false;
    }
    char byte;
    return plat::sockRecv(pair_.server.get(), &byte, 1) == 0;
  }

  int reportsOf(std::int32_t code) const {
    const std::string prefix =
        "ztsocket: Error #" + std::to_string(code) + ": ";
    const auto texts = logs_.texts();
    return static_cast<int>(std::count_if(
        texts.begin(), texts.end(),
        [&](const std::string &t) { return t.rfind(prefix, 0) == 0; }));
  }

  testing::LogCapture logs_;
  plat_test::Connection pair_ = plat_test::connectLoopback();
  DevSession session_;
};

struct SocketErrorCase {
  const char *name;
  std::int32_t code;       // handed to handleSocketError
  std::int32_t lastError;  // the socket's last error before the call
  StatusCode status;
  std::int32_t reported;  // the code whose report must appear once
  bool fatal;             // stored as sticky, data socket dropped
  friend std::ostream &operator<<(std::ostream &out, const SocketErrorCase &c) {
    return out << c.name;
  }
};

class SocketErrorTableTest
    : public SocketErrorTest,
      public ::testing::WithParamInterface<SocketErrorCase> {};

TEST_P(SocketErrorTableTest, TranslatesAndKeepsOrDropsTheConnection) {
  const SocketErrorCase &row = GetParam();
  const plat::Socket before = dataSocket();
  plat::setLastSocketError(row.lastError);
  EXPECT_EQ(session_.handleSocketError(row.code), row.status);
  EXPECT_EQ(reportsOf(row.reported), 1)
      << ::testing::PrintToString(logs_.texts());
  if (row.fatal) {
    EXPECT_EQ(session_.stickyError.load(), row.code);
    EXPECT_EQ(dataSocket(), plat::kNoSocket);
    EXPECT_TRUE(peerSeesEnd()) << "the dropped socket was not closed";
  } else {
    EXPECT_EQ(session_.stickyError.load(), 0);
    EXPECT_EQ(dataSocket(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, SocketErrorTableTest,
    ::testing::Values(
        SocketErrorCase{"connection aborted", plat::kSockConnAborted, 0,
                        ZT_NO_CONNECTION, plat::kSockConnAborted, true},
        SocketErrorCase{"connection reset", plat::kSockConnReset, 0,
                        ZT_NO_CONNECTION, plat::kSockConnReset, true},
        SocketErrorCase{"not connected", plat::kSockNotConnected, 0,
                        ZT_NO_CONNECTION, plat::kSockNotConnected, true},
        SocketErrorCase{"shut down", plat::kSockShutdown, 0, ZT_NO_CONNECTION,
                        plat::kSockShutdown, true},
        SocketErrorCase{"timed out is translated, not fatal",
                        plat::kSockTimedOut, plat::kSockInvalid, ZT_TIMEOUT,
                        plat::kSockTimedOut, false},
        SocketErrorCase{"refused is translated, not fatal",
                        plat::kSockConnRefused, 0, ZT_NO_CONNECTION,
                        plat::kSockConnRefused, false},
        SocketErrorCase{"would-block is an I/O error", plat::kSockWouldBlock, 0,
                        ZT_IO_ERROR, plat::kSockWouldBlock, false},
        SocketErrorCase{"failed option call: the socket's own error",
                        plat::kSocketError, plat::kSockInvalid,
                        ZT_BAD_PARAMETER, plat::kSockInvalid, false},
        SocketErrorCase{"failed option call on a lost connection",
                        plat::kSocketError, plat::kSockNotSocket, ZT_IO_ERROR,
                        plat::kSockNotSocket, false},
        SocketErrorCase{"zero before any fatal error", 0, plat::kSockTimedOut,
                        ZT_IO_ERROR, 0, false}));

// After a fatal error, callers that find the data socket gone pass 0 and
// get the translation of the error that ended the connection, every time.
TEST_F(SocketErrorTest, ZeroAfterAFatalErrorRepeatsItsTranslation) {
  ASSERT_EQ(session_.handleSocketError(plat::kSockConnReset), ZT_NO_CONNECTION);
  EXPECT_EQ(session_.handleSocketError(0), ZT_NO_CONNECTION);
  EXPECT_EQ(session_.handleSocketError(0), ZT_NO_CONNECTION);
  EXPECT_EQ(reportsOf(plat::kSockConnReset), 3);
  EXPECT_EQ(session_.stickyError.load(), plat::kSockConnReset);
}

// A later non-fatal failure does not replace the stored fatal error.
TEST_F(SocketErrorTest, NonFatalCodeKeepsTheStoredFatalError) {
  ASSERT_EQ(session_.handleSocketError(plat::kSockShutdown), ZT_NO_CONNECTION);
  EXPECT_EQ(session_.handleSocketError(plat::kSockTimedOut), ZT_TIMEOUT);
  EXPECT_EQ(session_.stickyError.load(), plat::kSockShutdown);
  EXPECT_EQ(session_.handleSocketError(0), ZT_NO_CONNECTION);
}

// With another call still inside the session, the dropped socket is stopped
// at once (the other call, waiting on it, wakes up) but released only when
// the last call leaves, so that call never holds a number the system has
// already handed to a new socket.
TEST_F(SocketErrorTest, DropWithAnotherCallInProgressReleasesWhenCallsLeave) {
  const plat::Socket dropped = dataSocket();
  // Two calls inside: the one meeting the error and another.
  ASSERT_TRUE(session_.gate.enter());
  ASSERT_TRUE(session_.gate.enter());
  ASSERT_EQ(session_.handleSocketError(plat::kSockConnReset), ZT_NO_CONNECTION);
  EXPECT_EQ(dataSocket(), plat::kNoSocket);
  EXPECT_TRUE(peerSeesEnd()) << "the dropped socket was not stopped";
  // Still a live descriptor: the waiting call sees its end, not a stranger.
  EXPECT_EQ(plat::sockWait(dropped, plat::WaitFor::kRead, 0), 1);
  EXPECT_NE(plat::localPort(dropped), 0);

  session_.gate.leave();
  EXPECT_NE(plat::localPort(dropped), 0) << "released while a call is inside";
  session_.gate.leave();
  EXPECT_EQ(plat::localPort(dropped), 0) << "not released after the calls";
}

}  // namespace
}  // namespace zt
