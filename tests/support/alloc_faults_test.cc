// The allocation-fault helper itself: the other tests rely on it failing
// exactly the allocation they armed it for.
#include "tests/support/alloc_faults.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace {

using zt::testing::AllocationFault;
using zt::testing::AllocationFaultPause;

class AllocFaultsTest : public ::testing::Test {
 protected:
  void TearDown() override { zt::testing::resetAllocationFaults(); }
};

TEST_F(AllocFaultsTest, NothrowFormReturnsNullOnceAtTheArmedAllocation) {
  int *first = nullptr;
  int *second = nullptr;
  int *third = nullptr;
  {
    AllocationFault fault(1);
    first = new (std::nothrow) int(1);
    second = new (std::nothrow) int(2);
    third = new (std::nothrow) int(3);
    EXPECT_TRUE(fault.fired());
  }
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);  // the fault fired once and disarmed itself
  delete first;
  delete third;
}

// Runs allocate with the next allocation failing; whether it threw
// std::bad_alloc. gtest's own macros allocate, so they stay outside.
template <typename Allocate>
bool throwsBadAllocWhenArmed(Allocate allocate) {
  AllocationFault fault(0);
  try {
    allocate();
  } catch (const std::bad_alloc &) {
    return true;
  }
  return false;
}

struct alignas(64) Wide {
  char bytes[64];
};

// Where the allocations below go, so the compiler cannot leave them out.
int *volatile intSink;
Wide *volatile wideSink;

TEST_F(AllocFaultsTest, ThrowingFormsThrowBadAlloc) {
  EXPECT_TRUE(throwsBadAllocWhenArmed([] {
    intSink = new int(5);
    delete intSink;
  }));
  EXPECT_TRUE(throwsBadAllocWhenArmed([] {
    intSink = new int[4];
    delete[] intSink;
  }));
  EXPECT_TRUE(throwsBadAllocWhenArmed([] {
    wideSink = new Wide;
    delete wideSink;
  }));
  EXPECT_TRUE(throwsBadAllocWhenArmed([] {
    wideSink = new Wide[2];
    delete[] wideSink;
  }));
  // Disarmed again: the aligned form honours its alignment.
  auto wide = std::make_unique<Wide>();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide.get()) % 64, 0u);
}

TEST_F(AllocFaultsTest, DisarmedAllocatorNeverFails) {
  zt::testing::failAllocationAfter(-1);
  std::vector<std::unique_ptr<int>> many;
  for (int i = 0; i < 100; ++i) many.push_back(std::make_unique<int>(i));
  EXPECT_FALSE(zt::testing::allocationFaultFired());
}

TEST_F(AllocFaultsTest, OtherThreadsDoNotTakeTheFault) {
  AllocationFault fault(0);
  bool otherGotMemory = false;
  {
    AllocationFaultPause pause;  // the thread's own start-up allocations
    std::thread other([&] {
      int *p = new (std::nothrow) int(1);
      otherGotMemory = p != nullptr;
      delete p;
    });
    other.join();
  }
  EXPECT_TRUE(otherGotMemory);
  EXPECT_FALSE(fault.fired());
  int *mine = new (std::nothrow) int(2);
  EXPECT_EQ(mine, nullptr);
  EXPECT_TRUE(fault.fired());
}

TEST_F(AllocFaultsTest, PausedAllocationsNeitherFailNorCount) {
  AllocationFault fault(0);
  {
    AllocationFaultPause pause;
    int *p = new (std::nothrow) int(1);
    EXPECT_NE(p, nullptr);
    delete p;
  }
  EXPECT_FALSE(fault.fired());
  int *q = new (std::nothrow) int(2);
  EXPECT_EQ(q, nullptr);
}

TEST_F(AllocFaultsTest, SweepStopsAtTheFirstRunThatNeedsFewerAllocations) {
  // A call that needs three allocations: the sweep fails each in turn.
  std::vector<int> failedAt;
  const int runs = zt::testing::sweepAllocationFailures([&](int failAt) {
    int *p[3] = {};
    {
      AllocationFault fault(failAt);
      for (int *&slot : p) slot = new (std::nothrow) int(0);
    }
    for (int i = 0; i < 3; ++i) {
      if (p[i] == nullptr) failedAt.push_back(i);
      delete p[i];
    }
  });
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(failedAt, (std::vector<int>{0, 1, 2}));
}

}  // namespace
