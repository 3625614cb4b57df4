#include "u_sockets/tree/intf_resource.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "host/interface_record.h"
#include "tests/support/log_capture.h"
#include "u_sockets/tree/base.h"
#include "u_sockets/tree/cmdr_resource.h"
#include "u_sockets/tree/dev_resource.h"
#include "u_sockets/tree/hw_interface.h"

namespace {

using zt::host::InterfaceRecord;

// ---- identity of an interface description

struct IdentityCase {
  const char *name;
  std::function<void(InterfaceRecord &)> change;
  bool same;
};

std::ostream &operator<<(std::ostream &os, const IdentityCase &row) {
  return os << row.name;
}

const std::string k25 = "abcdefghijklmnopqrstuvwxy";  // 25 characters

const IdentityCase kIdentityCases[] = {
    {"Unchanged", [](InterfaceRecord &) {}, true},
    {"LogicalUnit", [](InterfaceRecord &r) { r.setLogicalUnit(7); }, false},
    {"Synname", [](InterfaceRecord &r) { r.setSynname("SOCKET1"); }, false},
    {"Cardname", [](InterfaceRecord &r) { r.setCardname("other"); }, false},
    {"Intftype", [](InterfaceRecord &r) { r.info().intftype = 12; }, false},
    {"Location", [](InterfaceRecord &r) { r.info().location = 1; }, false},
    {"Busaddr", [](InterfaceRecord &r) { r.info().busaddr = 1; }, false},
    {"Hwarg0", [](InterfaceRecord &r) { r.setHwarg(0, "other"); }, false},
    {"Hwarg1", [](InterfaceRecord &r) { r.setHwarg(1, "other"); }, false},
    {"Hwarg0At20thCharacter",
     [](InterfaceRecord &r) { r.setHwarg(0, k25.substr(0, 19) + "Z"); }, false},
    {"Hwarg0After20thCharacter",
     [](InterfaceRecord &r) { r.setHwarg(0, k25.substr(0, 20) + "ZZZ"); },
     true},
    {"Hwarg1After20thCharacter",
     [](InterfaceRecord &r) { r.setHwarg(1, k25.substr(0, 20) + "Q"); }, true},
    {"Hwarg2To15",
     [](InterfaceRecord &r) {
       for (std::size_t i = 2; i < 16; ++i) r.setHwarg(i, "different");
     },
     true},
    {"NullHwarg15", [](InterfaceRecord &r) { r.setHwargNull(15); }, true},
    {"UnreadFields",
     [](InterfaceRecord &r) {
       r.info().reserved68 = 0xdeadbeef;
       std::memset(r.info().tail, 0x5a, sizeof r.info().tail);
     },
     true},
    {"SynnameBytesAfterItsTerminator",
     [](InterfaceRecord &r) { r.info().synname[20] = 'x'; }, true},
};

class SameInterfaceTest : public ::testing::TestWithParam<IdentityCase> {
 protected:
  static InterfaceRecord original() {
    InterfaceRecord r;
    r.setLogicalUnit(3);
    r.setHwarg(0, k25);  // longer than the 20 bytes that are kept
    r.setHwarg(1, k25);
    return r;
  }
};

TEST_P(SameInterfaceTest, ComparesTheIdentityFieldsOnly) {
  const InterfaceRecord first = original();
  zt::IntfResource resource(first.get());
  InterfaceRecord second = original();
  GetParam().change(second);
  EXPECT_EQ(resource.sameInterface(second.get()), GetParam().same);
}

// The same question through the tree: an equal description finds the
// interface resource again, any other creates a new one.
TEST_P(SameInterfaceTest, EqualDescriptionsShareOneInterfaceResource) {
  zt::Base root;
  ASSERT_EQ(root.initObject(nullptr), ZT_OK);
  const InterfaceRecord first = original();
  InterfaceRecord second = original();
  GetParam().change(second);

  zt::IntfResource *a = nullptr;
  zt::IntfResource *b = nullptr;
  ASSERT_EQ(root.findIntfRsrc(first.get(), &a), ZT_OK);
  ASSERT_EQ(root.findIntfRsrc(second.get(), &b), ZT_OK);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a == b, GetParam().same);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, SameInterfaceTest, ::testing::ValuesIn(kIdentityCases),
    [](const ::testing::TestParamInfo<IdentityCase> &info) {
      return std::string(info.param.name);
    });

TEST(SameInterface, NullHwargComparesAsAnEmptyText) {
  InterfaceRecord withNull;
  withNull.setHwargNull(0);
  zt::IntfResource resource(withNull.get());
  EXPECT_EQ(resource.thisinfo.hwarg[0][0], '\0');
  InterfaceRecord empty;
  empty.setHwarg(0, "");
  EXPECT_TRUE(resource.sameInterface(empty.get()));
  EXPECT_TRUE(resource.sameInterface(withNull.get()));
  EXPECT_FALSE(resource.sameInterface(nullptr));
}

// ---- what an interface resource keeps of the description

TEST(IntfResourceCopy, TextsAreCopiedAsStrncpyWithTheirFieldSizes) {
  InterfaceRecord r;
  r.setLogicalUnit(-5);
  r.setSynname(std::string(40, 's'));  // fills all 32 bytes, no terminator
  r.setCardname("card");
  r.info().intftype = 0x11;
  r.info().location = 0x22;
  r.info().busaddr = 0x33;
  r.setHwarg(0, std::string(30, 'h'));
  r.setHwarg(7, "seven");

  zt::IntfResource resource(r.get());
  const zt::ThisInfo &t = resource.thisinfo;
  EXPECT_EQ(t.logical_unit, -5);
  EXPECT_EQ(std::string(t.synname, 32), std::string(32, 's'));
  EXPECT_EQ(std::string(t.cardname, 32),
            std::string("card") + std::string(28, '\0'));
  EXPECT_EQ(t.intftype, 0x11u);
  EXPECT_EQ(t.location, 0x22u);
  EXPECT_EQ(t.busaddr, 0x33u);
  EXPECT_EQ(std::string(t.hwarg[0], 20), std::string(20, 'h'));
  EXPECT_EQ(std::string(t.hwarg[7], 20),
            std::string("seven") + std::string(15, '\0'));
  EXPECT_EQ(std::string(t.hwarg[15]), "hwarg15");
  EXPECT_EQ(resource.hwIntfPtr, nullptr);
  EXPECT_EQ(resource.sessionList, nullptr);
  EXPECT_STREQ(resource.extra, "__ztsocket");
  // Dumping unterminated fields must stay inside them.
  EXPECT_EQ(resource.dump(), 0);
}

// ---- the resources of address pairs

class FindRsrcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(root_.initObject(nullptr), ZT_OK);
    ASSERT_EQ(root_.findIntfRsrc(record_.get(), &intf_), ZT_OK);
    ASSERT_NE(intf_, nullptr);
  }
  int children() const {
    int n = 0;
    for (zt::Object *c = intf_->childHead; c != nullptr; c = c->childNext) ++n;
    return n;
  }

  InterfaceRecord record_;
  zt::Base root_;
  zt::IntfResource *intf_ = nullptr;
};

enum class Kind { kSelf, kDevice, kCommander, kNone };

struct FindRsrcCase {
  std::int32_t primary;
  std::int32_t secondary;
  zt::StatusCode status;
  Kind kind;
  const char *report;  // "" when none
};

std::ostream &operator<<(std::ostream &os, const FindRsrcCase &row) {
  return os << "findRsrc(" << row.primary << ", " << row.secondary
            << ") -> status " << row.status;
}

class FindRsrcCaseTest : public FindRsrcTest,
                         public ::testing::WithParamInterface<FindRsrcCase> {};

TEST_P(FindRsrcCaseTest, CreatesTheKindThePrimaryAsksFor) {
  const FindRsrcCase &row = GetParam();
  zt::testing::LogCapture capture;
  zt::Resource *out = intf_;  // must be overwritten
  EXPECT_EQ(intf_->findRsrc(row.primary, row.secondary, &out), row.status);
  switch (row.kind) {
    case Kind::kSelf:
      EXPECT_EQ(out, intf_);
      EXPECT_EQ(children(), 0);
      break;
    case Kind::kNone:
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(children(), 0);
      break;
    case Kind::kDevice:
    case Kind::kCommander: {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(children(), 1);
      EXPECT_EQ(intf_->childHead, out);
      EXPECT_EQ(out->parent, intf_);
      const bool commander = dynamic_cast<zt::CmdrResource *>(out) != nullptr;
      EXPECT_EQ(commander, row.kind == Kind::kCommander);
      EXPECT_NE(dynamic_cast<zt::DevResource *>(out), nullptr);
      EXPECT_EQ(out->getPrimaryAddr(), row.primary);
      EXPECT_EQ(out->getSecondaryAddr(), row.secondary);
      break;
    }
  }
  if (*row.report == '\0') {
    EXPECT_TRUE(capture.texts().empty());
  } else {
    EXPECT_EQ(capture.texts(), std::vector<std::string>{row.report});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, FindRsrcCaseTest,
    ::testing::Values(
        FindRsrcCase{-1, 0, ZT_OK, Kind::kSelf, ""},
        FindRsrcCase{-1, 5, ZT_OK, Kind::kSelf, ""},
        FindRsrcCase{-2, 7, ZT_OK, Kind::kCommander, ""},
        FindRsrcCase{-2, -1, ZT_OK, Kind::kCommander, ""},
        FindRsrcCase{0, 0, ZT_OK, Kind::kDevice, ""},
        FindRsrcCase{30, 0, ZT_OK, Kind::kDevice, ""},
        // No upper bound: the primary is a TCP port.
        FindRsrcCase{700, 0, ZT_OK, Kind::kDevice, ""},
        FindRsrcCase{INT_MAX, INT_MIN, ZT_OK, Kind::kDevice, ""},
        FindRsrcCase{-3, 0, ZT_BAD_PARAMETER, Kind::kNone,
                     "ztsocket: ERROR, IntfResource::findRsrc, primary address "
                     "must be between 0 and 30, is -3\n"},
        FindRsrcCase{INT_MIN, 0, ZT_BAD_PARAMETER, Kind::kNone,
                     "ztsocket: ERROR, IntfResource::findRsrc, primary address "
                     "must be between 0 and 30, is -2147483648\n"}));

TEST_F(FindRsrcTest, FindsAnAddressPairAgainAndKeepsOtherPairsApart) {
  zt::Resource *first = nullptr;
  zt::Resource *again = nullptr;
  zt::Resource *otherSecondary = nullptr;
  zt::Resource *commander = nullptr;
  zt::Resource *device7 = nullptr;
  zt::Resource *commanderAgain = nullptr;
  ASSERT_EQ(intf_->findRsrc(700, 0, &first), ZT_OK);
  ASSERT_EQ(intf_->findRsrc(700, 0, &again), ZT_OK);
  ASSERT_EQ(intf_->findRsrc(700, 1, &otherSecondary), ZT_OK);
  ASSERT_EQ(intf_->findRsrc(-2, 7, &commander), ZT_OK);
  ASSERT_EQ(intf_->findRsrc(0, 7, &device7), ZT_OK);
  ASSERT_EQ(intf_->findRsrc(-2, 7, &commanderAgain), ZT_OK);

  EXPECT_EQ(first, again);
  EXPECT_NE(first, otherSecondary);
  EXPECT_NE(commander, device7);
  EXPECT_EQ(commander, commanderAgain);
  EXPECT_EQ(children(), 4);
  // Newest first.
  EXPECT_EQ(intf_->childHead, device7);
}

TEST_F(FindRsrcTest, QueriesOfTheResourceLevels) {
  record_.setLogicalUnit(42);
  zt::IntfResource *intf = nullptr;
  ASSERT_EQ(root_.findIntfRsrc(record_.get(), &intf), ZT_OK);
  zt::Resource *dev = nullptr;
  zt::Resource *cmdr = nullptr;
  ASSERT_EQ(intf->findRsrc(5, 6, &dev), ZT_OK);
  ASSERT_EQ(intf->findRsrc(-2, 9, &cmdr), ZT_OK);

  zt::Object *hw = nullptr;
  root_.getChild(0, &hw);
  ASSERT_NE(hw, nullptr);
  EXPECT_EQ(intf->getHwIntf(), hw);
  EXPECT_EQ(intf->parent, hw);

  struct Row {
    const char *name;
    zt::Resource *resource;
    std::int32_t logicalUnit, primary, secondary;
  };
  for (const Row &row :
       {Row{"interface", intf, 42, -1, -1}, Row{"device", dev, 42, 5, 6},
        Row{"commander", cmdr, 42, -2, 9}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.resource->getLogicalUnit(), row.logicalUnit);
    EXPECT_EQ(row.resource->getPrimaryAddr(), row.primary);
    EXPECT_EQ(row.resource->getSecondaryAddr(), row.secondary);
    EXPECT_EQ(row.resource->reservedQuery(), ZT_NOT_SUPPORTED);
    EXPECT_EQ(row.resource->getHwIntf(), hw);
    EXPECT_EQ(row.resource->handleCommand14(nullptr, 0, nullptr),
              ZT_NOT_SUPPORTED);
  }
  EXPECT_FALSE(intf->matchAddr(-1, -1));
  EXPECT_TRUE(dev->matchAddr(5, 6));
  EXPECT_FALSE(dev->matchAddr(5, 7));
  EXPECT_FALSE(dev->matchAddr(6, 6));
  EXPECT_TRUE(cmdr->matchAddr(-2, 9));
}

TEST_F(FindRsrcTest, InterfaceResourceHasNoSessionsOfItsOwn) {
  zt::testing::LogCapture capture;
  EXPECT_EQ(intf_->newSession(), nullptr);
  EXPECT_EQ(capture.texts(),
            std::vector<std::string>{
                "ztsocket: Error: tried to crate interface session"});
}

// ---- the root and its hardware interface

TEST(BaseTree, InitObjectCreatesOneHardwareInterfaceUnderTheRoot) {
  zt::Base root;
  EXPECT_EQ(root.initObject(nullptr), ZT_OK);
  EXPECT_EQ(root.parent, nullptr);
  zt::Object *child = nullptr;
  root.getChild(0, &child);
  ASSERT_NE(child, nullptr);
  auto *hw = dynamic_cast<zt::HwInterface *>(child);
  ASSERT_NE(hw, nullptr);
  EXPECT_EQ(hw->cardNum, 0);
  EXPECT_EQ(hw->parent, &root);
  root.getChild(1, &child);
  EXPECT_EQ(child, nullptr);
  std::int32_t count = -1;
  EXPECT_EQ(root.countHwInterfaces(&count), ZT_OK);
  EXPECT_EQ(count, 1);
}

TEST(BaseTree, RootWithoutHardwareInterfacesFindsNoInterface) {
  zt::Base root;  // never initialised: no interface below it
  InterfaceRecord record;
  zt::IntfResource *out = nullptr;
  EXPECT_EQ(root.findIntfRsrc(record.get(), &out), ZT_BAD_ADDRESS);
  EXPECT_EQ(out, nullptr);
}

TEST(BaseTree, NullDescriptionIsRefusedWithoutCreatingAnything) {
  zt::Base root;
  ASSERT_EQ(root.initObject(nullptr), ZT_OK);
  zt::IntfResource *out = nullptr;
  EXPECT_EQ(root.findIntfRsrc(nullptr, &out), ZT_BAD_PARAMETER);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(root.childHead->childHead, nullptr);
}

TEST(BaseTree, NewInterfaceResourceKnowsItsHardwareInterface) {
  zt::Base root;
  ASSERT_EQ(root.initObject(nullptr), ZT_OK);
  InterfaceRecord one;
  InterfaceRecord two;
  two.setLogicalUnit(1);
  zt::IntfResource *a = nullptr;
  zt::IntfResource *b = nullptr;
  ASSERT_EQ(root.findIntfRsrc(one.get(), &a), ZT_OK);
  ASSERT_EQ(root.findIntfRsrc(two.get(), &b), ZT_OK);
  auto *hw = static_cast<zt::HwInterface *>(root.childHead);
  EXPECT_EQ(a->hwIntfPtr, hw);
  EXPECT_EQ(b->hwIntfPtr, hw);
  EXPECT_EQ(a->parent, hw);
  EXPECT_EQ(hw->childHead, b);
  EXPECT_EQ(b->childNext, a);
  EXPECT_EQ(root.dump(), 0);
}

}  // namespace
