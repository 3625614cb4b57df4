// The call gate on the core library: admission in each state, the turns of
// the two directions, the wake of a call waiting for its turn, the bounded
// drain, and a commander whose gate has no wake event (its creation failed)
// still woken by close.
#include "u_sockets/session/call_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/interface_record.h"
#include "platform/clock.h"
#include "platform/testing/faults.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_census.h"
#include "tools/sim/loopback.h"
#include "u_sockets/entry/entries.h"
#include "u_sockets/entry/module_state.h"
#include "u_sockets/session/call_deadline.h"
#include "u_sockets/session/session.h"

namespace zt {
namespace {

using Direction = CallGate::Direction;

class CallGateTest : public ::testing::Test {
 protected:
  // A deadline that has passed already.
  static std::uint32_t passed() { return plat::tickCount(); }

  SessionSockets sockets_;
  CallGate gate_{sockets_};
};

TEST_F(CallGateTest, AdmitsUntilCloseOrUnloadBegins) {
  ASSERT_TRUE(gate_.enter());
  gate_.leave();
  gate_.closeAndDrain();  // nothing inside: returns at once
  EXPECT_FALSE(gate_.enter());

  SessionSockets other;
  CallGate unloading(other);
  unloading.beginUnload();
  EXPECT_FALSE(unloading.enter());
  EXPECT_TRUE(unloading.drainUntil(passed()));
}

TEST_F(CallGateTest, OneTurnPerDirection) {
  ASSERT_TRUE(gate_.enter());
  ASSERT_TRUE(gate_.enter());
  ASSERT_EQ(gate_.takeTurn(Direction::kRead, 0), ZT_OK);
  // The other direction, and calls that take no turn, are not held up.
  EXPECT_EQ(gate_.takeTurn(Direction::kWrite, passed()), ZT_OK);
  EXPECT_EQ(gate_.takeTurn(Direction::kNone, passed()), ZT_OK);
  // A second read whose deadline passes while it waits.
  EXPECT_EQ(gate_.takeTurn(Direction::kRead, passed()), ZT_TIMEOUT);
  EXPECT_EQ(gate_.takeTurn(Direction::kRead, deadlineFor(1, plat::tickCount())),
            ZT_TIMEOUT);
  gate_.endTurn(Direction::kRead);
  EXPECT_EQ(gate_.takeTurn(Direction::kRead, passed()), ZT_OK)
      << "a free turn is taken even after the deadline";
  gate_.endTurn(Direction::kRead);
  gate_.endTurn(Direction::kWrite);
  gate_.leave();
  gate_.leave();
}

// A read waiting for its turn behind another leaves with 6 when the calls
// are woken, whether the wake comes before or during its wait.
TEST_F(CallGateTest, WokenTurnWaiterLeaves) {
  ASSERT_TRUE(gate_.enter());
  ASSERT_EQ(gate_.takeTurn(Direction::kRead, 0), ZT_OK);
  ASSERT_TRUE(gate_.enter());
  std::atomic<StatusCode> waited{-1};
  std::thread waiter([&] {
    waited = gate_.takeTurn(Direction::kRead, 0);
    gate_.leave();
  });
  gate_.beginUnload();
  waiter.join();
  EXPECT_EQ(waited.load(), ZT_NO_CONNECTION);
  EXPECT_TRUE(gate_.wakeRequested());
  // The call that had the turn is still inside: the drain's bound passes.
  EXPECT_FALSE(gate_.drainUntil(passed()));
  EXPECT_EQ(gate_.callsInProgress(), 1);
  gate_.endTurn(Direction::kRead);
  gate_.leave();
  EXPECT_TRUE(gate_.drainUntil(passed()));
}

TEST_F(CallGateTest, WakeEventIsSignalledWhenCallsAreWoken) {
  gate_.createWakeEvent();
  ASSERT_NE(gate_.wakeEvent(), plat::kEventFailed);
  ASSERT_TRUE(gate_.enter());
  EXPECT_FALSE(plat::isEventSet(gate_.wakeEvent()));
  std::thread closer([&] { gate_.closeAndDrain(); });
  EXPECT_EQ(plat::waitEvent(gate_.wakeEvent(), 10000),
            plat::WaitResult::kSignalled);
  gate_.leave();
  closer.join();
}

// ---- a commander without a wake event, through the core library's
// entries: the gate's event is the session's third.
class WithoutGateEventTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unloadTree();
    plat::testing::resetFaults();
  }
  static std::uint16_t unusedPort() {
    sim::Fd probe = sim::listenLoopback(0);
    return sim::localPort(probe.get());
  }
  host::InterfaceRecord info_;
  testing::LogCapture logs_;
};

TEST_F(WithoutGateEventTest, CloseStillEndsAReadWaitingForAClient) {
  plat::testing::failEventCreationAfter(2);
  void *handle = nullptr;
  ASSERT_EQ(ztsocketsocket_open(0, ZT_PRIMARY_COMMANDER, unusedPort(), 0,
                                nullptr, nullptr, info_.get(), &handle),
            ZT_OK);
  plat::testing::resetFaults();
  auto *session = static_cast<Session *>(handle);
  ASSERT_EQ(session->gate.wakeEvent(), plat::kEventFailed);
  std::atomic<StatusCode> status{-1};
  std::thread reader([&] {
    char buffer[8];
    std::uint32_t count = 0, reason = 0;
    status = ztsocketsocket_read(handle, 0, 0, 0, buffer, sizeof buffer, &count,
                                 &reason);
  });
  // Once the read is inside, close has a call to wake; either way the read
  // must come back.
  ASSERT_TRUE(
      testing::holdsWithin([&] { return session->gate.callsInProgress() == 1; },
                           std::chrono::seconds(10)));
  EXPECT_EQ(ztsocketsocket_close(handle), ZT_OK);
  reader.join();
  EXPECT_EQ(status.load(), ZT_NO_CONNECTION);
}

}  // namespace
}  // namespace zt
