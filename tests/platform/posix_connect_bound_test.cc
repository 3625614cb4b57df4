// A bounded connect to a peer that never answers: it gives up with the
// system's own timed-out number, where the unbounded one would wait for
// minutes. The peer is a loopback port whose backlog is full, which Linux
// answers by dropping every further connection request.
#include <gtest/gtest.h>

#include "platform/socket.h"
#include "platform/socket_errors.h"
#include "tests/platform/loopback.h"
#include "tools/sim/unanswered_port.h"

namespace {

using plat_test::loopbackAddr;
using plat_test::ScopedSocket;

TEST(PosixSocketConnect, BoundedConnectToAPeerThatNeverAnswersTimesOut) {
  zt::sim::UnansweredPort silent;
  ScopedSocket s(plat::sockStream());
  ASSERT_TRUE(s.valid());
  EXPECT_EQ(plat::sockConnect(s.get(), loopbackAddr(), silent.port(), 200),
            plat::kSocketError);
  EXPECT_EQ(plat::lastSocketError(), plat::kSockTimedOut);
}

}  // namespace
