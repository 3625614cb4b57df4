// What both data-transfer session kinds share: the deadline tests across the
// tick counter's wrap, the timed wait on a real loopback connection, and a
// read whose deadline lies on the far side of the wrap.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "host/interface_record.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/testing/faults.h"
#include "tests/platform/loopback.h"
#include "tests/support/log_capture.h"
#include "tools/sim/instrument.h"
#include "u_sockets/entry/entries.h"
#include "u_sockets/entry/module_state.h"
#include "u_sockets/session/call_deadline.h"

namespace zt {
namespace {

using namespace std::chrono_literals;

struct DeadlineStateCase {
  const char *name;
  std::uint32_t deadline;
  std::uint32_t now;
  bool passed;
  std::int32_t left;
  friend std::ostream &operator<<(std::ostream &out,
                                  const DeadlineStateCase &c) {
    return out << c.name << " (deadline 0x" << std::hex << c.deadline
               << ", now 0x" << c.now << ")";
  }
};

class DeadlineStateTest : public ::testing::TestWithParam<DeadlineStateCase> {};

TEST_P(DeadlineStateTest, PassedAndTimeLeft) {
  const DeadlineStateCase &row = GetParam();
  EXPECT_EQ(deadlinePassedAt(row.deadline, row.now), row.passed);
  EXPECT_EQ(timeLeftAt(row.deadline, row.now), row.left);
}

INSTANTIATE_TEST_SUITE_P(
    SignedDifference, DeadlineStateTest,
    ::testing::Values(
        DeadlineStateCase{"no deadline never passes", 0, 0x12345678u, false,
                          -1},
        DeadlineStateCase{"no deadline at tick zero", 0, 0, false, -1},
        DeadlineStateCase{"one tick before", 1000, 999, false, 1},
        DeadlineStateCase{"at the deadline", 1000, 1000, true, 0},
        DeadlineStateCase{"one tick after", 1000, 1001, true, 0},
        DeadlineStateCase{"deadline past the wrap, now before it", 5,
                          0xFFFFFFF0u, false, 21},
        DeadlineStateCase{"now past the wrap, deadline before it", 0xFFFFFFF0u,
                          5, true, 0},
        DeadlineStateCase{"half the range ahead", 0x7FFFFFFFu, 0, false,
                          0x7FFFFFFF},
        DeadlineStateCase{"more than half ahead counts as behind", 0x80000000u,
                          0, true, 0},
        DeadlineStateCase{"deadline 1 (the wrapped zero) just ahead", 1,
                          0xFFFFFFFFu, false, 2}));

// ---- The timed wait, on a connected loopback pair.

class TimedWaitTest : public ::testing::Test {
 protected:
  plat_test::Connection pair_ = plat_test::connectLoopback();
  const plat::Socket client_ = pair_.client.get();
  const plat::Socket server_ = pair_.server.get();
};

// A deadline that has already passed only polls: an idle connection reads
// as timed out instead of blocking.
TEST_F(TimedWaitTest, PassedDeadlineOnIdleSocketTimesOut) {
  EXPECT_EQ(timedWait(server_, plat::WaitFor::kRead, 1),
            WaitOutcome::kTimedOut);
}

TEST_F(TimedWaitTest, PendingDataIsReadyEvenWithPassedDeadline) {
  ASSERT_EQ(plat::sockSend(client_, "x", 1), 1);
  EXPECT_EQ(timedWait(server_, plat::WaitFor::kRead, 0), WaitOutcome::kReady);
  EXPECT_EQ(timedWait(server_, plat::WaitFor::kRead, 1), WaitOutcome::kReady);
}

TEST_F(TimedWaitTest, FreshConnectionHasRoomToSend) {
  EXPECT_EQ(timedWait(client_, plat::WaitFor::kWrite, 0), WaitOutcome::kReady);
}

TEST_F(TimedWaitTest, NoSocketFailsWithASocketError) {
  plat::setLastSocketError(0);
  EXPECT_EQ(timedWait(plat::kNoSocket, plat::WaitFor::kRead, 1),
            WaitOutcome::kFailed);
  EXPECT_NE(plat::lastSocketError(), 0);
}

// ---- A read whose deadline lies beyond the tick counter's wrap: with the
// counter a few ticks before 2^32 the deadline is a small number, and only
// the signed comparison sees that it is still ahead. The bytes arrive in two
// pieces, so the read has to wait across the wrap for the second.

class WrapReadTest : public ::testing::Test {
 protected:
  void SetUp() override { instrument_.start(); }
  void TearDown() override {
    if (session_ != nullptr) ztsocketsocket_close(session_);
    unloadTree();
    plat::testing::resetFaults();
  }

  sim::Instrument instrument_;
  host::InterfaceRecord info_;
  testing::LogCapture logs_;
  void *session_ = nullptr;
};

TEST_F(WrapReadTest, DeadlineBeyondTheWrapIsStillAhead) {
  ASSERT_EQ(ztsocketsocket_open(0, instrument_.port(), 0, 0, "127.0.0.1",
                                nullptr, info_.get(), &session_),
            ZT_OK);
  // Put the counter just before the wrap, wherever it is now.
  plat::testing::setTickOffset(0);
  plat::testing::setTickOffset(0xFFFFFFF0u - plat::tickCount());
  instrument_.sendChunks({"abc", "def"}, 100ms);
  char buffer[6] = {};
  std::uint32_t count = 0, reason = 0;
  EXPECT_EQ(
      ztsocketsocket_read(session_, 0, 10000, 0, buffer, 6, &count, &reason),
      ZT_OK);
  EXPECT_EQ(std::string(buffer, count), "abcdef");
  EXPECT_EQ(reason, static_cast<std::uint32_t>(ZT_REASON_SIZE));
}

}  // namespace
}  // namespace zt
