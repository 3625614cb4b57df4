// Contract suite for platform/event.h.
#include "platform/event.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/testing/faults.h"
#include "platform/thread.h"
#include "tests/platform/loopback.h"

namespace {

using plat_test::Connection;
using plat_test::connectLoopback;
using plat_test::ScopedEvent;

class EventTest : public ::testing::Test {
 protected:
  void TearDown() override { plat::testing::resetFaults(); }
};

bool live(plat::EventHandle e) {
  return e != plat::kEventNotCreated && e != plat::kEventFailed;
}

TEST_F(EventTest, NewEventIsLiveAndNotSignalled) {
  ScopedEvent e;
  ASSERT_TRUE(live(e.get()));
  EXPECT_FALSE(plat::isEventSet(e.get()));
  EXPECT_EQ(plat::waitEvent(e.get(), 0), plat::WaitResult::kTimedOut);
  EXPECT_EQ(plat::waitEvent(e.get(), 20), plat::WaitResult::kTimedOut);
}

TEST_F(EventTest, StaysSignalledForEveryWaitUntilReset) {
  ScopedEvent e;
  ASSERT_TRUE(plat::setEvent(e.get()));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(plat::waitEvent(e.get(), 0), plat::WaitResult::kSignalled) << i;
    EXPECT_EQ(plat::waitEvent(e.get(), -1), plat::WaitResult::kSignalled) << i;
    EXPECT_TRUE(plat::isEventSet(e.get())) << i;
  }
  ASSERT_TRUE(plat::resetEvent(e.get()));
  EXPECT_FALSE(plat::isEventSet(e.get()));
  EXPECT_EQ(plat::waitEvent(e.get(), 10), plat::WaitResult::kTimedOut);
}

TEST_F(EventTest, OneResetUndoesSeveralSets) {
  ScopedEvent e;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(plat::setEvent(e.get()));
  ASSERT_TRUE(plat::resetEvent(e.get()));
  EXPECT_FALSE(plat::isEventSet(e.get()));
}

TEST_F(EventTest, ResetOfUnsignalledEventSucceeds) {
  ScopedEvent e;
  EXPECT_TRUE(plat::resetEvent(e.get()));
  EXPECT_TRUE(plat::resetEvent(e.get()));
  EXPECT_FALSE(plat::isEventSet(e.get()));
}

void setFromThread(void *arg) {
  plat::setEvent(*static_cast<plat::EventHandle *>(arg));
}

TEST_F(EventTest, SetOnAnotherThreadEndsUnlimitedWait) {
  ScopedEvent e;
  plat::EventHandle handle = e.get();
  const plat::ThreadHandle t = plat::startThread(setFromThread, &handle);
  ASSERT_NE(t, 0u);
  EXPECT_EQ(plat::waitEvent(e.get(), -1), plat::WaitResult::kSignalled);
  plat::joinThread(t);
}

TEST_F(EventTest, SentinelHandlesAreRefusedOrIgnored) {
  for (plat::EventHandle h : {plat::kEventFailed, plat::kEventNotCreated}) {
    EXPECT_FALSE(plat::setEvent(h)) << h;
    EXPECT_FALSE(plat::resetEvent(h)) << h;
    EXPECT_FALSE(plat::isEventSet(h)) << h;
    EXPECT_EQ(plat::waitEvent(h, 0), plat::WaitResult::kFailed) << h;
    plat::closeEvent(h);  // ignored
  }
}

TEST_F(EventTest, InjectedCreationFailureHitsOnlyTheChosenOne) {
  plat::testing::failEventCreationAfter(1);
  ScopedEvent first;
  EXPECT_TRUE(live(first.get()));
  ScopedEvent second;
  EXPECT_EQ(second.get(), plat::kEventFailed);
  EXPECT_NE(plat::lastSystemError(), 0u);
  ScopedEvent third;
  EXPECT_TRUE(live(third.get()));
}

TEST_F(EventTest, InjectedFailureCanHitTheNextCreation) {
  plat::testing::failEventCreationAfter(0);
  ScopedEvent first;
  EXPECT_EQ(first.get(), plat::kEventFailed);
  ScopedEvent second;
  EXPECT_TRUE(live(second.get()));
}

// ------------------------------------------------------ event or socket

enum class Sock { kNone, kQuiet, kData, kHungUp };

struct EitherCase {
  const char *name;
  bool eventSet;
  Sock sock;
  std::int32_t timeoutMs;
  plat::EventOrSocket expected;
};

std::ostream &operator<<(std::ostream &os, const EitherCase &c) {
  return os << c.name;
}

class EventOrSocketTest : public ::testing::TestWithParam<EitherCase> {};

TEST_P(EventOrSocketTest, Answers) {
  const EitherCase &w = GetParam();
  ScopedEvent e;
  Connection c = connectLoopback();
  ASSERT_TRUE(c.server.valid());
  if (w.eventSet) {
    ASSERT_TRUE(plat::setEvent(e.get()));
  }
  if (w.sock == Sock::kData) {
    ASSERT_EQ(plat::sockSend(c.client.get(), "d", 1), 1);
  }
  if (w.sock == Sock::kHungUp) c.client.reset();
  const plat::Socket s =
      w.sock == Sock::kNone ? plat::kNoSocket : c.server.get();
  EXPECT_EQ(plat::waitEventOrSocket(e.get(), s, w.timeoutMs), w.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventOrSocketTest,
    ::testing::Values(EitherCase{"NeitherTimesOut", false, Sock::kQuiet, 20,
                                 plat::EventOrSocket::kTimedOut},
                      EitherCase{"NeitherPolled", false, Sock::kQuiet, 0,
                                 plat::EventOrSocket::kTimedOut},
                      EitherCase{"Event", true, Sock::kQuiet, -1,
                                 plat::EventOrSocket::kEvent},
                      EitherCase{"SocketData", false, Sock::kData, -1,
                                 plat::EventOrSocket::kSocket},
                      EitherCase{"SocketHungUp", false, Sock::kHungUp, -1,
                                 plat::EventOrSocket::kSocket},
                      EitherCase{"BothEventWins", true, Sock::kData, -1,
                                 plat::EventOrSocket::kEvent},
                      EitherCase{"BothWithHangUpEventWins", true, Sock::kHungUp,
                                 -1, plat::EventOrSocket::kEvent},
                      EitherCase{"NoSocketEvent", true, Sock::kNone, -1,
                                 plat::EventOrSocket::kEvent},
                      EitherCase{"NoSocketTimesOut", false, Sock::kNone, 20,
                                 plat::EventOrSocket::kTimedOut}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(EventOrSocket, FailedEventFails) {
  EXPECT_EQ(plat::waitEventOrSocket(plat::kEventFailed, plat::kNoSocket, 0),
            plat::EventOrSocket::kFailed);
}

// ------------------------------------------------------------ either event

struct EitherEventCase {
  const char *name;
  bool firstSet, secondSet;
  plat::EitherEvent expected;
};

std::ostream &operator<<(std::ostream &os, const EitherEventCase &c) {
  return os << c.name;
}

class EitherEventTest : public ::testing::TestWithParam<EitherEventCase> {};

TEST_P(EitherEventTest, Answers) {
  ScopedEvent first, second;
  if (GetParam().firstSet) {
    ASSERT_TRUE(plat::setEvent(first.get()));
  }
  if (GetParam().secondSet) {
    ASSERT_TRUE(plat::setEvent(second.get()));
  }
  const std::int32_t limit =
      GetParam().expected == plat::EitherEvent::kTimedOut ? 20 : -1;
  EXPECT_EQ(plat::waitEitherEvent(first.get(), second.get(), limit),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EitherEventTest,
    ::testing::Values(
        EitherEventCase{"Neither", false, false, plat::EitherEvent::kTimedOut},
        EitherEventCase{"First", true, false, plat::EitherEvent::kFirst},
        EitherEventCase{"Second", false, true, plat::EitherEvent::kSecond},
        EitherEventCase{"BothFirstWins", true, true,
                        plat::EitherEvent::kFirst}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
