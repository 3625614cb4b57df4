// How the listener thread judges the instrument's control notices: which
// receptions call the SRQ handler and which signal the device-clear event.
// Nothing outside the driver can see hDCL, so these tests link the core
// library, open through the entry functions and look at the session behind
// the handle.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "host/interface_record.h"
#include "platform/event.h"
#include "platform/testing/faults.h"
#include "tests/session/control_feed.h"
#include "tests/session/srq_log.h"
#include "tools/sim/instrument.h"
#include "u_sockets/entry/entries.h"
#include "u_sockets/entry/module_state.h"
#include "u_sockets/session/session.h"

namespace zt::testing {
namespace {

constexpr std::uintptr_t kHandlerData = 0x5A17;

// Linked into a test, the core library has no module unload: the tree is
// taken down here instead, so that every listener thread has been joined
// before the process ends.
class CoreUnload : public ::testing::Environment {
 public:
  void TearDown() override { unloadTree(); }
};
::testing::Environment *const kCoreUnload =
    ::testing::AddGlobalTestEnvironment(new CoreUnload);

// A device session with a control connection to the scripted instrument,
// opened through the entries of the core library.
class ControlNoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SrqLog::clear();
    instrument_.start();
    const std::string query(sim::kDefaultControlQuery);
    ASSERT_EQ(ztsocketsocket_open(0, instrument_.port(), 0, 0, "127.0.0.1",
                                  query.c_str(), info_.get(), &handle_),
              ZT_OK);
    session_ = static_cast<Session *>(handle_);
    ASSERT_NE(session_->socket_drvrdata.sockets.control(), plat::kNoSocket)
        << "the control handshake failed";
    ASSERT_TRUE(feed_.attach()) << "the driver's control socket is not found";
  }

  void TearDown() override {
    if (handle_ != nullptr) {
      EXPECT_EQ(ztsocketsocket_close(handle_), ZT_OK);
    }
    instrument_.stop();
    plat::testing::resetFaults();
  }

  bool deviceClearSignalled() const {
    return plat::isEventSet(session_->socket_drvrdata.hDCL);
  }

  sim::Instrument instrument_;
  host::InterfaceRecord info_;
  void *handle_ = nullptr;
  Session *session_ = nullptr;
  ControlFeed feed_{instrument_};
};

struct NoticeCase {
  const char *name;
  std::vector<std::string> receptions;  // each reaches the driver alone
  std::size_t handlerCalls;
  bool deviceClear;
};

std::ostream &operator<<(std::ostream &out, const NoticeCase &c) {
  out << c.name << ": receptions";
  for (const std::string &r : c.receptions) {
    out << " \"";
    for (char ch : r) {
      if (ch == '\n') {
        out << "\\n";
      } else if (ch == '\r') {
        out << "\\r";
      } else {
        out << ch;
      }
    }
    out << '"';
  }
  return out << " -> " << c.handlerCalls << " handler calls, hDCL "
             << (c.deviceClear ? "signalled" : "as it was");
}

class NoticeTable : public ControlNoticeTest,
                    public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(NoticeTable, ReceptionsCallTheHandlerOrSignalDeviceClear) {
  const NoticeCase &c = GetParam();
  ASSERT_EQ(ztsocketGpibInstallSrq(handle_, SrqLog::handler(), kHandlerData),
            ZT_OK);
  ASSERT_FALSE(deviceClearSignalled());
  for (const std::string &reception : c.receptions) {
    ASSERT_TRUE(feed_.deliver(reception)) << "not read: " << reception;
  }
  ASSERT_TRUE(feed_.settle());
  EXPECT_EQ(SrqLog::calls(),
            std::vector<std::uintptr_t>(c.handlerCalls, kHandlerData));
  EXPECT_EQ(deviceClearSignalled(), c.deviceClear);
}

INSTANTIATE_TEST_SUITE_P(
    Receptions, NoticeTable,
    ::testing::Values(
        NoticeCase{"service request", {"SRQ"}, 1, false},
        NoticeCase{"service request with text after it",
                   {"SRQ and more text"},
                   1,
                   false},
        NoticeCase{"service request, then device clear in the same reception",
                   {"SRQDCL\n"},
                   1,
                   false},
        NoticeCase{"device clear", {"DCL\n"}, 0, true},
        NoticeCase{"device clear, then service request in the same reception",
                   {"DCL\nSRQ"},
                   0,
                   true},
        NoticeCase{"device clear without line feed", {"DCL"}, 0, false},
        NoticeCase{"device clear with carriage return", {"DCL\r\n"}, 0, false},
        NoticeCase{"service request in lower case", {"srq"}, 0, false},
        NoticeCase{"shorter than a service request", {"SR"}, 0, false},
        NoticeCase{"service request not at the start", {"XSRQ"}, 0, false},
        NoticeCase{
            "service request split over two receptions", {"S", "RQ"}, 0, false},
        NoticeCase{
            "device clear split over two receptions", {"DCL", "\n"}, 0, false},
        NoticeCase{"three service requests", {"SRQ", "SRQ", "SRQ"}, 3, false},
        NoticeCase{"service requests around a device clear",
                   {"SRQ", "DCL\n", "SRQ"},
                   2,
                   true}),
    [](const ::testing::TestParamInfo<NoticeCase> &info) {
      return "Case" + std::to_string(info.index);
    });

TEST_F(ControlNoticeTest,
       WithoutHandlerServiceRequestCallsNothingAndServingGoesOn) {
  ASSERT_TRUE(feed_.deliver("SRQ"));
  // The device clear that follows proves the thread judged the request and
  // went on serving.
  ASSERT_TRUE(feed_.deliver("DCL\n"));
  ASSERT_TRUE(feed_.settle());
  EXPECT_TRUE(deviceClearSignalled());
  ASSERT_EQ(ztsocketGpibInstallSrq(handle_, SrqLog::handler(), kHandlerData),
            ZT_OK);
  ASSERT_TRUE(feed_.deliver("SRQ"));
  ASSERT_TRUE(feed_.settle());
  EXPECT_EQ(SrqLog::calls(), std::vector<std::uintptr_t>{kHandlerData});
}

TEST_F(ControlNoticeTest, NoticesAfterDeviceClearAreStillServed) {
  ASSERT_TRUE(feed_.deliver("DCL\n"));
  ASSERT_TRUE(feed_.settle());
  ASSERT_TRUE(deviceClearSignalled());
  ASSERT_EQ(ztsocketGpibInstallSrq(handle_, SrqLog::handler(), kHandlerData),
            ZT_OK);
  ASSERT_TRUE(feed_.deliver("SRQ"));
  ASSERT_TRUE(feed_.settle());
  EXPECT_EQ(SrqLog::calls().size(), 1u);
}

}  // namespace
}  // namespace zt::testing
