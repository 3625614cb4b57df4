// A tree and session lists of thousands: every description and address pair
// is found again as the resource it created, the child lists keep their
// newest-first order, and sessions leave their lists in any order with the
// others staying in theirs.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "host/interface_record.h"
#include "tests/support/alloc_faults.h"
#include "tests/support/log_capture.h"
#include "u_sockets/session/dev_session.h"
#include "u_sockets/tree/base.h"
#include "u_sockets/tree/dev_resource.h"
#include "u_sockets/tree/hw_interface.h"
#include "u_sockets/tree/intf_resource.h"

namespace {

using zt::host::InterfaceRecord;

std::vector<zt::Object *> childrenHeadFirst(const zt::Object *node) {
  std::vector<zt::Object *> out;
  for (zt::Object *c = node->childHead; c != nullptr; c = c->childNext) {
    out.push_back(c);
  }
  return out;
}

// Descriptions that differ in one identity field each, and two that differ
// only where identity does not look (so they share the first one's).
std::vector<InterfaceRecord> descriptions() {
  std::vector<InterfaceRecord> out(6);
  out[1].setLogicalUnit(1);
  out[2].setHwarg(0, "10.0.0.2");
  out[3].setHwarg(1, "x");
  out[4].setHwarg(5, "not part of the identity");
  out[5].setHwarg(0, std::string(20, 'h') + "tail");
  return out;
}

TEST(ManyResources, EveryDescriptionAndAddressFindsTheResourceItCreated) {
  std::vector<InterfaceRecord> records = descriptions();
  records.emplace_back(records[5]);
  records.back().setHwarg(0, std::string(20, 'h') + "other tail");

  zt::Base root;
  ASSERT_EQ(root.initObject(nullptr), ZT_OK);
  using Key = std::tuple<std::size_t, std::int32_t, std::int32_t>;
  std::vector<Key> keys;
  for (std::size_t d = 0; d < records.size(); ++d) {
    for (std::int32_t i = 0; i < 1500; ++i) {
      keys.emplace_back(d, 5000 + i % 3, i);
      if (i % 10 == 0) keys.emplace_back(d, ZT_PRIMARY_COMMANDER, i);
    }
  }
  std::mt19937 random(10);
  std::shuffle(keys.begin(), keys.end(), random);

  std::map<Key, zt::Resource *> made;
  std::set<zt::Resource *> seen;
  std::map<zt::IntfResource *, std::vector<zt::Resource *>> createdUnder;
  std::map<std::size_t, zt::IntfResource *> interfaceOf;
  for (int pass = 0; pass < 2; ++pass) {
    for (const Key &key : keys) {
      const auto [d, primary, secondary] = key;
      zt::IntfResource *intf = nullptr;
      ASSERT_EQ(root.findIntfRsrc(records[d].get(), &intf), ZT_OK);
      zt::Resource *res = nullptr;
      ASSERT_EQ(intf->findRsrc(primary, secondary, &res), ZT_OK);
      ASSERT_EQ(res->getPrimaryAddr(), primary);
      ASSERT_EQ(res->getSecondaryAddr(), secondary);
      ASSERT_EQ(res->getLogicalUnit(), records[d].get()->logical_unit);
      if (pass == 0) {
        const auto [it, fresh] = made.emplace(key, res);
        ASSERT_TRUE(fresh);
        if (seen.insert(res).second) createdUnder[intf].push_back(res);
        interfaceOf.emplace(d, intf);
      } else {
        ASSERT_EQ(made.at(key), res);
        ASSERT_EQ(interfaceOf.at(d), intf);
      }
    }
  }
  // Descriptions 4, 5 and 6 are description 0's and 5's interface again.
  EXPECT_EQ(interfaceOf.at(4), interfaceOf.at(0));
  EXPECT_EQ(interfaceOf.at(6), interfaceOf.at(5));
  // ... so their addresses share resources, and only theirs do.
  for (const auto &[key, res] : made) {
    const auto [d, primary, secondary] = key;
    const std::size_t owner = d == 4 ? 0 : d == 6 ? 5 : d;
    ASSERT_EQ(made.at(Key{owner, primary, secondary}), res);
    if (d == 1) {
      ASSERT_NE(made.at(Key{0, primary, secondary}), res);
    }
  }
  EXPECT_EQ(seen.size(), made.size() / 7 * 5);
  const auto *hw = static_cast<zt::HwInterface *>(root.childHead);
  const std::vector<zt::Object *> interfaces = childrenHeadFirst(hw);
  ASSERT_EQ(interfaces.size(), 5u);
  // Newest first in every list, as unload deletes them.
  for (zt::Object *node : interfaces) {
    auto *intf = static_cast<zt::IntfResource *>(node);
    std::vector<zt::Resource *> expected = createdUnder.at(intf);
    std::reverse(expected.begin(), expected.end());
    const std::vector<zt::Object *> actual = childrenHeadFirst(intf);
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_TRUE(std::equal(actual.begin(), actual.end(), expected.begin()));
  }
  EXPECT_EQ(root.shutdown(), ZT_OK);
}

class NamedSession : public zt::DevSession {
 public:
  explicit NamedSession(int id) : id(id) {}
  const int id;
};

std::vector<int> listed(const zt::Resource &resource) {
  std::vector<int> ids;
  for (zt::Session *s = resource.sessionList; s != nullptr; s = s->next) {
    ids.push_back(static_cast<NamedSession *>(s)->id);
  }
  return ids;
}

// Sessions that were never initialised (no events, no thread), owned here;
// the list is emptied before the resource goes.
class ManySessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kCount; ++i) {
      sessions_.push_back(std::make_unique<NamedSession>(i));
    }
  }
  void TearDown() override {
    zt::testing::resetAllocationFaults();
    resource_.sessionList = nullptr;
  }
  NamedSession *at(int id) {
    return sessions_[static_cast<std::size_t>(id)].get();
  }

  static constexpr int kCount = 4000;
  std::vector<std::unique_ptr<NamedSession>> sessions_;
  zt::DevResource resource_{5025, 1};
};

TEST_F(ManySessionsTest, SessionsLeaveInAnyOrderAndTheRestKeepTheirOrder) {
  std::list<int> expected;  // head first
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(resource_.addSession(at(i)), ZT_OK);
    expected.push_front(i);
  }
  std::vector<int> order(kCount);
  for (int i = 0; i < kCount; ++i) order[static_cast<std::size_t>(i)] = i;
  std::mt19937 random(11);
  std::shuffle(order.begin(), order.end(), random);
  // A quarter leave, a few come back (at the head), the rest leave.
  int removed = 0;
  for (const int id : order) {
    ASSERT_EQ(resource_.delSession(at(id)), ZT_OK) << "session " << id;
    expected.remove(id);
    if (++removed % 1000 == 0) {
      ASSERT_EQ(listed(resource_),
                std::vector<int>(expected.begin(), expected.end()));
      for (int back = 0; back < 3; ++back) {
        const int again = order[static_cast<std::size_t>(back)];
        if (std::find(expected.begin(), expected.end(), again) !=
            expected.end()) {
          continue;
        }
        ASSERT_EQ(resource_.addSession(at(again)), ZT_OK);
        expected.push_front(again);
      }
    }
  }
  ASSERT_EQ(listed(resource_),
            std::vector<int>(expected.begin(), expected.end()));
  for (const int id : std::vector<int>(expected.begin(), expected.end())) {
    ASSERT_EQ(resource_.delSession(at(id)), ZT_OK);
  }
  EXPECT_EQ(resource_.sessionList, nullptr);
  // Each one gone is not found again.
  zt::testing::LogCapture capture;
  EXPECT_EQ(resource_.delSession(at(order.front())), ZT_NO_RESOURCES);
  EXPECT_EQ(capture.texts().size(), 1u);
}

// A session listed while its index entry could not be allocated is still
// listed, leaves like any other and takes its neighbours' places along.
TEST_F(ManySessionsTest, SessionListedWithoutMemoryForItsIndexEntryLeavesToo) {
  for (int i = 0; i < 10; ++i) {
    if (i == 4 || i == 7) {
      zt::testing::AllocationFault fault(0);
      ASSERT_EQ(resource_.addSession(at(i)), ZT_OK);
      ASSERT_TRUE(fault.fired());
    } else {
      ASSERT_EQ(resource_.addSession(at(i)), ZT_OK);
    }
  }
  ASSERT_EQ(listed(resource_),
            (std::vector<int>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  for (const int id : {5, 4, 8, 0}) {
    ASSERT_EQ(resource_.delSession(at(id)), ZT_OK) << "session " << id;
  }
  EXPECT_EQ(listed(resource_), (std::vector<int>{9, 7, 6, 3, 2, 1}));
  for (const int id : {7, 6, 9, 1, 3, 2}) {
    ASSERT_EQ(resource_.delSession(at(id)), ZT_OK) << "session " << id;
  }
  EXPECT_EQ(resource_.sessionList, nullptr);
  zt::testing::LogCapture capture;
  EXPECT_EQ(resource_.delSession(at(4)), ZT_NO_RESOURCES);
  EXPECT_EQ(capture.texts(),
            std::vector<std::string>{
                "ztsocket: ERROR, Resource::delSession, session not found!"});
}

}  // namespace
