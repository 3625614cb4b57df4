// Allocation failures while the tree grows: each is reported (where the
// driver reports it), answered with its status, and leaves no half-made node
// in the tree.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "host/interface_record.h"
#include "tests/support/alloc_faults.h"
#include "tests/support/log_capture.h"
#include "u_sockets/session/listener_registry.h"
#include "u_sockets/session/session.h"
#include "u_sockets/tree/base.h"
#include "u_sockets/tree/hw_interface.h"
#include "u_sockets/tree/intf_resource.h"

namespace {

using zt::testing::AllocationFault;

// Counts along childNext, giving 0 for a node without children. The node itself must not be null,
// so root.childHead may be passed only after initObject has succeeded.
int countChildren(const zt::Object *node) {
  int n = 0;
  for (zt::Object *c = node->childHead; c != nullptr; c = c->childNext) ++n;
  return n;
}

class TreeAllocationTest : public ::testing::Test {
 protected:
  // Runs even when a fatal assertion ends a test early, so no fault setting carries over into the
  // next test.
  void TearDown() override { zt::testing::resetAllocationFaults(); }

  zt::host::InterfaceRecord record_;
  zt::testing::LogCapture capture_;
};

TEST_F(TreeAllocationTest, HwInterfaceAllocationFailureIsReportedWith9) {
  zt::Base root;
  zt::StatusCode status;
  {
    // With 0 the first allocation inside the block fails. The block holds little more than the
    // call under test, because strings and vectors built by the later checks allocate as well;
    // status is declared outside so that it outlives the fault.
    AllocationFault fault(0);
    status = root.initObject(nullptr);
    // Without this, a call that allocated nothing would leave the failure path untested.
    ASSERT_TRUE(fault.fired());
  }
  EXPECT_EQ(status, ZT_NO_RESOURCES);
  EXPECT_EQ(root.childHead, nullptr);
  EXPECT_EQ(capture_.texts(),
            std::vector<std::string>{"ztsocket: ERROR, Base::initObject, Not "
                                     "enough memory to create HwInterface!"});
}

TEST_F(TreeAllocationTest, IntfResourceAllocationFailureMakesTheRootAnswer3) {
  zt::Base root;
  ASSERT_EQ(root.initObject(nullptr), ZT_OK);
  zt::IntfResource *out = nullptr;
  zt::StatusCode status;
  {
    AllocationFault fault(0);
    status = root.findIntfRsrc(record_.get(), &out);
    ASSERT_TRUE(fault.fired());
  }
  // The root does not pass on the status of the level below. The same failure is ZT_NO_RESOURCES
  // from the hardware interface, asked directly further down, and ZT_BAD_ADDRESS from the root.
  EXPECT_EQ(status, ZT_BAD_ADDRESS);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(countChildren(root.childHead), 0);
  EXPECT_TRUE(capture_.texts().empty());  // silent by design

  // The hardware interface itself answers 9 with null.
  auto *hw = static_cast<zt::HwInterface *>(root.childHead);
  {
    AllocationFault fault(0);
    status = hw->findIntfRsrc(record_.get(), &out);
  }
  EXPECT_EQ(status, ZT_NO_RESOURCES);
  EXPECT_EQ(out, nullptr);

  // The next try succeeds.
  EXPECT_EQ(root.findIntfRsrc(record_.get(), &out), ZT_OK);
  EXPECT_NE(out, nullptr);
}

// The primary address chooses the kind of resource: -2 gives a CmdrResource and 5025 a
// DevResource. The report is compared as a whole, including its closing newline.
struct ResourceFailure {
  const char *name;
  std::int32_t primary;
  const char *report;
};

std::ostream &operator<<(std::ostream &os, const ResourceFailure &row) {
  return os << row.name;
}

class ResourceAllocationTest
    : public TreeAllocationTest,
      public ::testing::WithParamInterface<ResourceFailure> {
 protected:
  // Builds the tree down to the interface without faults, so the first allocation to fail in a
  // test belongs to the call being tested. Clearing the capture keeps messages from this setup out
  // of the comparison.
  void SetUp() override {
    ASSERT_EQ(root_.initObject(nullptr), ZT_OK);
    ASSERT_EQ(root_.findIntfRsrc(record_.get(), &intf_), ZT_OK);
    capture_.clear();
  }
  zt::Base root_;
  zt::IntfResource *intf_ = nullptr;
};

TEST_P(ResourceAllocationTest, ResourceAllocationFailureIsReportedWith9) {
  // Starts as a non-null resource, so the null expected below must have been written by findRsrc.
  zt::Resource *out = intf_;
  zt::StatusCode status;
  {
    AllocationFault fault(0);
    status = intf_->findRsrc(GetParam().primary, 7, &out);
    ASSERT_TRUE(fault.fired());
  }
  EXPECT_EQ(status, ZT_NO_RESOURCES);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(intf_->childHead, nullptr);
  EXPECT_EQ(capture_.texts(), std::vector<std::string>{GetParam().report});
}

TEST_P(ResourceAllocationTest, SessionAllocationFailureIsReportedWithNull) {
  zt::Resource *res = nullptr;
  ASSERT_EQ(intf_->findRsrc(GetParam().primary, 7, &res), ZT_OK);
  capture_.clear();
  zt::Session *session = nullptr;
  {
    AllocationFault fault(0);
    session = res->newSession();
    ASSERT_TRUE(fault.fired());
  }
  EXPECT_EQ(session, nullptr);
  // newSession only creates a session; listing it is a separate addSession call by the caller. The
  // resource itself stays in the tree after the failure.
  EXPECT_EQ(res->sessionList, nullptr);
  // Only the class name in the message differs: -2 gives "CmdrResource::newSession" and 5025
  // "DevResource::newSession". Both go on to speak of a device session.
  const std::string kind = GetParam().primary == -2 ? "Cmdr" : "Dev";
  EXPECT_EQ(capture_.texts(),
            std::vector<std::string>{"ztsocket: ERROR, " + kind +
                                     "Resource::newSession, not enough "
                                     "memory to create device session!\n"});
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ResourceAllocationTest,
    ::testing::Values(
        ResourceFailure{"Device", 5025,
                        "ztsocket: ERROR, IntfResource::findRsrc, Not enough "
                        "memory to create DevResource!\n"},
        ResourceFailure{"Commander", -2,
                        "ztsocket: ERROR, IntfResource::findRsrc, Not enough "
                        "memory to create CmdrResource!\n"}),
    [](const ::testing::TestParamInfo<ResourceFailure> &info) {
      return std::string(info.param.name);
    });

// The whole way from an empty root to a new session, failing each
// allocation in turn: every failure gives its status and leaves the tree
// as it was, and the run without a failure builds it completely.
TEST_F(TreeAllocationTest, EveryAllocationOnTheWayToASessionCanFailCleanly) {
  const int failingRuns = zt::testing::sweepAllocationFailures([&](int failAt) {
    // Built before the fault is set, so the allocations for this text are not counted among those
    // that can fail.
    SCOPED_TRACE("allocation " + std::to_string(failAt) + " fails");
    zt::Base root;
    zt::StatusCode rootStatus;
    // -1 marks a step that was not reached. Each step runs only if the one before it returned
    // ZT_OK, so after a failure the later statuses keep this value and no null pointer is
    // followed.
    zt::StatusCode intfStatus = -1;
    zt::StatusCode rsrcStatus = -1;
    zt::IntfResource *intf = nullptr;
    zt::Resource *res = nullptr;
    zt::Session *session = nullptr;
    {
      AllocationFault fault(failAt);
      rootStatus = root.initObject(nullptr);
      if (rootStatus == ZT_OK)
        intfStatus = root.findIntfRsrc(record_.get(), &intf);
      if (intfStatus == ZT_OK) rsrcStatus = intf->findRsrc(5000, 1, &res);
      if (rsrcStatus == ZT_OK) session = res->newSession();
    }
    // The chain stops at the first step that failed and checks the level above it. If the
    // interface failed, for example, the root is ZT_OK, rsrcStatus is still -1, and the hardware
    // interface must have no children.
    if (rootStatus != ZT_OK) {
      EXPECT_EQ(rootStatus, ZT_NO_RESOURCES);
      EXPECT_EQ(root.childHead, nullptr);
    } else if (intfStatus != ZT_OK) {
      EXPECT_EQ(intfStatus, ZT_BAD_ADDRESS);
      EXPECT_EQ(intf, nullptr);
      EXPECT_EQ(root.childHead->childHead, nullptr);
    } else if (rsrcStatus != ZT_OK) {
      EXPECT_EQ(rsrcStatus, ZT_NO_RESOURCES);
      EXPECT_EQ(res, nullptr);
      EXPECT_EQ(intf->childHead, nullptr);
    } else if (session == nullptr) {
      EXPECT_EQ(res->sessionList, nullptr);
    } else {
      // The fault has ended by now, so allocations made while listing the session are not part of
      // the sweep.
      res->addSession(session);  // goes with the tree
    }
  });
  // The hardware interface, the interface resource, the device resource and
  // the session at the least.
  EXPECT_GE(failingRuns, 4);
  EXPECT_EQ(zt::testing::allocationFaultFired(), false);
  zt::joinFinishedListeners();
}

}  // namespace
