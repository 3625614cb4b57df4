// Contract suite for platform/clock.h and the clock's fault switches.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include "platform/testing/faults.h"
#include "platform/thread.h"

namespace {

class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override { plat::testing::resetFaults(); }
};

TEST_F(ClockTest, OffsetShiftsTheCounter) {
  const std::uint32_t before = plat::tickCount();
  plat::testing::setTickOffset(1000000);
  const auto shift = static_cast<std::int32_t>(plat::tickCount() - before);
  EXPECT_GE(shift, 1000000);
  EXPECT_LT(shift, 1000000 + 60000);
  plat::testing::resetFaults();
  EXPECT_LT(static_cast<std::int32_t>(plat::tickCount() - before), 60000);
}

TEST_F(ClockTest, CounterWrapsAndSignedDifferenceSurvives) {
  // Start 5 ticks before the wrap and watch it pass, bounded.
  plat::testing::setTickOffset(0u - plat::tickCount() - 5u);
  const std::uint32_t start = plat::tickCount();
  ASSERT_GT(start, 0xFFFFFF00u);
  std::uint32_t now = start;
  for (int i = 0; i < 10000 && static_cast<std::int32_t>(now - start) < 20;
       ++i) {
    plat::sleepMs(1);
    now = plat::tickCount();
  }
  EXPECT_LT(now, start) << "the counter did not wrap";
  EXPECT_GE(static_cast<std::int32_t>(now - start), 20);
}

TEST_F(ClockTest, VersionWordHasTopBitsClearUnlessReplaced) {
  EXPECT_EQ(plat::versionWord() & 0xC0000000u, 0u);
  plat::testing::setVersionWord(0x80000004u);
  EXPECT_EQ(plat::versionWord(), 0x80000004u);
  plat::testing::setVersionWord(0);
  EXPECT_EQ(plat::versionWord(), 0u);
  plat::testing::resetFaults();
  EXPECT_EQ(plat::versionWord() & 0xC0000000u, 0u);
}

}  // namespace
