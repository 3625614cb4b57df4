// The module's export as a host sees it: which bytes of the host's records
// it writes, with what, and what the stub slots answer.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "host/module_loader.h"

namespace {

using zt::host::kUntouchedByte;
using zt::host::ModuleLoader;

constexpr std::size_t kFirstSlot = ZT_ENTRY_FIRST_SLOT_OFFSET;
constexpr std::size_t kEndOfSlots =
    kFirstSlot + ZT_ENTRY_SLOTS * sizeof(void *);

class EntryTableTest : public ::testing::Test {
 protected:
  ModuleLoader module_{ZT_MODULE_PATH};
};

TEST_F(EntryTableTest, GetEntryReturnsTheLengthOfTheNameWithItsNul) {
  EXPECT_EQ(module_.firstGetEntryResult(), 11);
  EXPECT_EQ(module_.getEntry(), 11);
}

TEST_F(EntryTableTest, OnlyTheFourteenSlotsOfTheTableAreWritten) {
  const auto bytes = module_.tableBytes();
  ASSERT_GT(bytes.size(), kEndOfSlots);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i >= kFirstSlot && i < kEndOfSlots) continue;
    EXPECT_EQ(bytes[i], kUntouchedByte) << "table byte " << i;
  }
  EXPECT_EQ(bytes[kFirstSlot - 1], kUntouchedByte) << "byte 199";
  EXPECT_EQ(bytes[kEndOfSlots], kUntouchedByte) << "byte after the last slot";
}

TEST_F(EntryTableTest, SecondGetEntryWritesTheSameSlotsAndNothingElse) {
  const auto first = module_.tableBytes();
  const std::vector<std::uint8_t> before(first.begin(), first.end());
  const auto identity = module_.identityBytes();
  const std::vector<std::uint8_t> identityBefore(identity.begin(),
                                                 identity.end());
  EXPECT_EQ(module_.getEntry(), 11);
  const auto after = module_.tableBytes();
  EXPECT_EQ(std::vector<std::uint8_t>(after.begin(), after.end()), before);
  const auto identityAfter = module_.identityBytes();
  EXPECT_EQ(
      std::vector<std::uint8_t>(identityAfter.begin(), identityAfter.end()),
      identityBefore);
}

struct SlotCase {
  std::size_t index;
  const char *what;
  bool null;
};

std::ostream &operator<<(std::ostream &os, const SlotCase &row) {
  return os << "slot " << row.index << " (" << row.what << ")";
}

const SlotCase kSlots[] = {
    {0, "open", false},       {1, "close", false}, {2, "write", false},
    {3, "read", false},       {4, "docmd", false}, {5, "unused", true},
    {6, "unused", true},      {7, "stub", false},  {8, "stub", false},
    {9, "installSrq", false}, {10, "stub", false}, {11, "stub", false},
    {12, "log sink", false},  {13, "stub", false},
};

class SlotTest : public EntryTableTest,
                 public ::testing::WithParamInterface<SlotCase> {};

TEST_P(SlotTest, HoldsAnEntryOrNull) {
  EXPECT_EQ(module_.slot(GetParam().index) == nullptr, GetParam().null);
}

INSTANTIATE_TEST_SUITE_P(AllSlots, SlotTest, ::testing::ValuesIn(kSlots));

TEST_F(EntryTableTest, TypedFieldsMatchTheRawSlots) {
  const ZtDriverEntryTable &t = module_.table();
  EXPECT_EQ(reinterpret_cast<void *>(t.open), module_.slot(0));
  EXPECT_EQ(reinterpret_cast<void *>(t.installSrq), module_.slot(9));
  EXPECT_EQ(reinterpret_cast<void *>(t.setLogSink), module_.slot(12));
  EXPECT_EQ(t.unused5, nullptr);
  EXPECT_EQ(t.unused6, nullptr);
}

// The stubs read no argument: whatever a host passes, they answer 8.
struct StubCall {
  std::size_t index;
  const char *arguments;
  std::uintptr_t words[8];
};

std::ostream &operator<<(std::ostream &os, const StubCall &row) {
  return os << "stub slot " << row.index << " with " << row.arguments;
}

std::vector<StubCall> stubCalls() {
  static int someData = 0;
  const auto address = reinterpret_cast<std::uintptr_t>(&someData);
  std::vector<StubCall> calls;
  for (std::size_t index : {7u, 8u, 10u, 11u, 13u}) {
    calls.push_back({index, "zeros", {0, 0, 0, 0, 0, 0, 0, 0}});
    const std::uintptr_t ones = ~std::uintptr_t{0};
    calls.push_back(
        {index, "all ones", {ones, ones, ones, ones, ones, ones, ones, ones}});
    calls.push_back({index,
                     "null and bogus pointers",
                     {0, 1, 0xdeadbeef, address, 0, 8, 0x1000, 4}});
  }
  return calls;
}

class StubTest : public EntryTableTest,
                 public ::testing::WithParamInterface<StubCall> {};

TEST_P(StubTest, AnswersNotSupportedWhateverItIsPassed) {
  zt::host::ModuleLoader &m = module_;
  EXPECT_EQ(m.callStub(GetParam().index, GetParam().words), ZT_NOT_SUPPORTED);
  EXPECT_EQ(m.callStub(GetParam().index), ZT_NOT_SUPPORTED);
}

INSTANTIATE_TEST_SUITE_P(AllStubs, StubTest, ::testing::ValuesIn(stubCalls()));

TEST_F(EntryTableTest, IdentityGetsTheNameWithItsNulAndTheInterfaceType) {
  const auto bytes = module_.identityBytes();
  const char kName[] = "ztsocket32";
  static_assert(sizeof kName == 11);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i >= 36 && i < 36 + sizeof kName) {
      EXPECT_EQ(bytes[i], static_cast<std::uint8_t>(kName[i - 36]))
          << "name byte " << i;
    } else if (i >= 72 && i < 76) {
      continue;  // the interface type, below
    } else {
      EXPECT_EQ(bytes[i], kUntouchedByte) << "identity byte " << i;
    }
  }
  std::int32_t type;
  std::memcpy(&type, bytes.data() + 72, sizeof type);
  EXPECT_EQ(type, 11);
  EXPECT_STREQ(module_.identity().driverName, ZT_DRIVER_NAME);
  EXPECT_EQ(module_.identity().interfaceType, ZT_INTERFACE_TYPE);
}

TEST_F(EntryTableTest, NullRecordsAreSkippedNotWrittenThrough) {
  EXPECT_EQ(module_.getEntryFunction()(nullptr, nullptr), 11);
  ZtDriverIdentity identity;
  std::memset(&identity, kUntouchedByte, sizeof identity);
  EXPECT_EQ(module_.getEntryFunction()(nullptr, &identity), 11);
  EXPECT_EQ(identity.interfaceType, 11);
}

}  // namespace
