// Contract suite for platform/thread.h.
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/event.h"
#include "platform/testing/faults.h"

namespace {

class ThreadTest : public ::testing::Test {
 protected:
  void TearDown() override { plat::testing::resetFaults(); }
};

void addOne(void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); }

TEST_F(ThreadTest, RunsFunctionWithItsArgumentBeforeJoinReturns) {
  std::atomic<int> runs{0};
  const plat::ThreadHandle t = plat::startThread(addOne, &runs);
  ASSERT_NE(t, 0u);
  plat::joinThread(t);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(ThreadTest, SeveralThreadsEachRunOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> runs{0};
  plat::ThreadHandle t[kThreads];
  for (auto &h : t) {
    h = plat::startThread(addOne, &runs);
    ASSERT_NE(h, 0u);
  }
  for (auto h : t) plat::joinThread(h);
  EXPECT_EQ(runs.load(), kThreads);
}

TEST_F(ThreadTest, InjectedStartFailureHitsOnlyTheChosenOne) {
  std::atomic<int> runs{0};
  plat::testing::failThreadStartAfter(1);
  const plat::ThreadHandle first = plat::startThread(addOne, &runs);
  EXPECT_NE(first, 0u);
  const plat::ThreadHandle second = plat::startThread(addOne, &runs);
  EXPECT_EQ(second, 0u);
  EXPECT_NE(plat::lastSystemError(), 0u);
  const plat::ThreadHandle third = plat::startThread(addOne, &runs);
  EXPECT_NE(third, 0u);
  plat::joinThread(first);
  plat::joinThread(third);
  EXPECT_EQ(runs.load(), 2);  // the refused start ran nothing
}

TEST_F(ThreadTest, SleepLastsAtLeastThatLong) {
  // Measured with the standard steady clock: the tick counter may move in
  // coarser steps than a millisecond (the Windows counter does).
  const auto before = std::chrono::steady_clock::now();
  plat::sleepMs(20);
  const auto passed = std::chrono::steady_clock::now() - before;
  EXPECT_GE(passed, std::chrono::milliseconds(19));
}

}  // namespace
