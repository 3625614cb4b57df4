// Open under injected faults: events and threads that cannot be created,
// and every allocation of the open failing in turn. Each failure must give
// its status and report, leave no session behind, and leak nothing (the
// sanitizer builds check the last).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/socket_errors.h"
#include "tests/entry/core_fixture.h"
#include "tools/sim/client.h"

namespace zt {
namespace {

using namespace std::chrono_literals;
using testing::CoreFixture;

constexpr const char *kInstallSrqRefused =
    "ERROR, Session::installSrq, interrupt initialization failed, SRQ handler "
    "disabled!\n";

// The system error of the injected event-creation failure ("too many open
// files": EMFILE on POSIX, ERROR_TOO_MANY_OPEN_FILES on Windows) as the
// reports print it, and the report of a bind to a port another socket
// holds: "address in use" on POSIX; Windows refuses a listener that asks
// to reuse an address another socket holds as "access denied".
#ifdef _WIN32
constexpr const char *kInjectedEventErrorDecimal = "4";
constexpr const char *kInjectedEventErrorHex = "0x4";
constexpr const char *kPortHeldReport = "Error #10013: ";
#else
constexpr const char *kInjectedEventErrorDecimal = "24";
constexpr const char *kInjectedEventErrorHex = "0x18";
constexpr const char *kPortHeldReport = "Error #10048: ";
#endif

void ignoreSrq(std::uintptr_t) {}

// ---- A session without its device-clear event or without its listener
// thread opens and transfers data, but refuses an SRQ handler; close still
// takes it apart (nothing else would delete it).

struct CrippledCase {
  const char *name;
  std::function<void()> arm;
  std::string report;
  // The listener thread is started with a control connection, so its
  // failure needs one.
  const char *controlQuery;
  friend std::ostream &operator<<(std::ostream &out, const CrippledCase &c) {
    return out << c.name;
  }
};

class CrippledSessionTest : public CoreFixture,
                            public ::testing::WithParamInterface<CrippledCase> {
};

TEST_P(CrippledSessionTest, OpensWorksRefusesSrqAndCloses) {
  const CrippledCase &row = GetParam();
  row.arm();
  void *session = nullptr;
  ASSERT_EQ(
      open(instrument_.port(), 0, "127.0.0.1", row.controlQuery, &session),
      ZT_OK);
  EXPECT_EQ(logCount(row.report), 1) << ::testing::PrintToString(logs_.texts());
  EXPECT_EQ(echo(session, "works"), "works\n");
  EXPECT_EQ(ztsocketGpibInstallSrq(session, ignoreSrq, 7), ZT_NO_RESOURCES);
  EXPECT_EQ(logCount(kInstallSrqRefused), 1);
  // Close removes the handler first, which is refused and reported again,
  // and answers 0 all the same.
  EXPECT_EQ(close(session), ZT_OK);
  EXPECT_EQ(logCount(kInstallSrqRefused), 2);
  EXPECT_TRUE(instrument_.waitFor(
      [](const sim::Recording &r) { return r.openDataConnections == 0; }, 10s))
      << "close did not release the data connection";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CrippledSessionTest,
    ::testing::Values(
        // The shutdown event is created first, the device-clear event second.
        CrippledCase{"device-clear event",
                     [] { plat::testing::failEventCreationAfter(1); },
                     std::string("ERROR, Session::initObject, could not "
                                 "create DCL event, error = ") +
                         kInjectedEventErrorDecimal + "\n",
                     nullptr},
        CrippledCase{"listener thread",
                     [] { plat::testing::failThreadStartAfter(0); },
                     "ERROR, Session::initObject, could not create interrupt "
                     "thread!\n",
                     "*CTRL?\n"}));

using CoreFaultTest = CoreFixture;

// A thread-less session still completes the control handshake; with no
// thread to release the control connection, close must do it.
TEST_F(CoreFaultTest, ThreadlessSessionClosesItsControlConnection) {
  plat::testing::failThreadStartAfter(0);
  void *session = nullptr;
  ASSERT_EQ(open(instrument_.port(), 0, "127.0.0.1", "*CTRL?\n", &session),
            ZT_OK);
  ASSERT_TRUE(instrument_.waitFor(
      [](const sim::Recording &r) { return r.openControlConnections == 1; },
      10s));
  EXPECT_EQ(close(session), ZT_OK);
  EXPECT_TRUE(instrument_.waitFor(
      [](const sim::Recording &r) {
        return r.openControlConnections == 0 && r.openDataConnections == 0;
      },
      10s));
}

// A listener thread that cannot be started when it is needed: at open, or
// where it waits for its control connection to be readable, at the first
// notice (a watcher then has room, so the open itself starts no thread).
// Either way the failure is reported as in open, installSrq refuses from
// then on, data still flows, and close ends the session with both its
// connections.
TEST_F(CoreFaultTest, ListenerThatCannotStartWhenNeededIsReported) {
  const std::string report =
      "ERROR, Session::initObject, could not create interrupt thread!\n";
  void *first = nullptr;
  ASSERT_EQ(open(instrument_.port(), 0, "127.0.0.1", "*CTRL?\n", &first),
            ZT_OK);
  plat::testing::failThreadStartAfter(0);
  void *session = nullptr;
  ASSERT_EQ(open(instrument_.port(), 0, "127.0.0.1", "*CTRL?\n", &session),
            ZT_OK);
  ASSERT_TRUE(instrument_.waitFor(
      [](const sim::Recording &r) { return r.openControlConnections == 2; },
      10s));
  // The instrument's latest control connection is the second session's.
  instrument_.sendControl("SRQ");
  ASSERT_TRUE(logs_.waitFor(
      [&](const std::vector<std::string> &texts) {
        return std::count(texts.begin(), texts.end(), "ztsocket: " + report) ==
               1;
      },
      10s))
      << ::testing::PrintToString(logs_.texts());
  EXPECT_EQ(ztsocketGpibInstallSrq(session, ignoreSrq, 7), ZT_NO_RESOURCES);
  EXPECT_EQ(echo(session, "works"), "works\n");
  EXPECT_EQ(ztsocketGpibInstallSrq(first, ignoreSrq, 7), ZT_OK);
  EXPECT_EQ(close(session), ZT_OK);
  EXPECT_TRUE(instrument_.waitFor(
      [](const sim::Recording &r) {
        return r.openControlConnections == 1 && r.openDataConnections == 1;
      },
      10s))
      << "close did not release both connections";
  EXPECT_EQ(close(first), ZT_OK);
  EXPECT_TRUE(instrument_.waitFor(
      [](const sim::Recording &r) {
        return r.openControlConnections == 0 && r.openDataConnections == 0;
      },
      10s));
  EXPECT_EQ(logCount(report), 1);
}

// Without the shutdown event the session is unusable: the open fails with 9
// and its report, hands out nothing, and the next open is unaffected.
TEST_F(CoreFaultTest, ShutdownEventFailureFailsTheOpen) {
  plat::testing::failEventCreationAfter(0);
  void *session = &session;
  EXPECT_EQ(openDevice(&session), ZT_NO_RESOURCES);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(logCount(std::string("ERROR, Session::initObject, could not "
                                 "create event, error = ") +
                     kInjectedEventErrorHex + "\n"),
            1)
      << ::testing::PrintToString(logs_.texts());
  EXPECT_EQ(openDevice(&session), ZT_OK);
  EXPECT_EQ(echo(session, "again"), "again\n");
}

// ---- Every allocation of an open failing in turn, from a module without a
// tree: the root, its hardware interface, the interface resource, the
// address's resource, the session and the handle's registration.

struct Outcome {
  std::int32_t status;
  std::string report;  // "" for a failure that reports nothing
  friend bool operator<(const Outcome &a, const Outcome &b) {
    return std::tie(a.status, a.report) < std::tie(b.status, b.report);
  }
  friend std::ostream &operator<<(std::ostream &out, const Outcome &o) {
    return out << "{" << o.status << ", \"" << o.report << "\"}";
  }
};

struct SweepCase {
  const char *name;
  bool commander;
  std::vector<Outcome> mustSee;  // each seen in some failed attempt
  friend std::ostream &operator<<(std::ostream &out, const SweepCase &c) {
    return out << c.name;
  }
};

class AllocationSweepTest : public CoreFixture,
                            public ::testing::WithParamInterface<SweepCase> {};

TEST_P(AllocationSweepTest, EveryFailureHasItsStatusAndLeavesNothing) {
  const SweepCase &row = GetParam();
  const std::uint16_t commanderPort = testing::unusedPort();
  std::set<Outcome> seen;
  const int failures = testing::sweepAllocationFailures([&](int failAt) {
    logs_.clear();
    void *session = &session;
    std::int32_t status;
    bool fired;
    {
      testing::AllocationFault fault(failAt);
      status =
          row.commander
              ? ztsocketsocket_open(0, ZT_PRIMARY_COMMANDER, commanderPort, 0,
                                    nullptr, nullptr, info_.get(), &session)
              : ztsocketsocket_open(0, instrument_.port(), 0, 0, "127.0.0.1",
                                    nullptr, info_.get(), &session);
      fault.disarm();
      fired = fault.fired();
    }
    if (!fired) {
      EXPECT_EQ(status, ZT_OK) << "allocation " << failAt;
      if (session != nullptr) ztsocketsocket_close(session);
    } else {
      EXPECT_EQ(session, nullptr) << "allocation " << failAt;
      const auto texts = logs_.texts();
      if (status == ZT_BAD_ADDRESS) {
        // Only the interface resource fails silently (the root answers 3).
        EXPECT_TRUE(texts.empty()) << "allocation " << failAt;
        seen.insert({status, ""});
      } else {
        EXPECT_EQ(status, ZT_NO_RESOURCES) << "allocation " << failAt;
        EXPECT_EQ(texts.size(), 1u) << "allocation " << failAt << ": "
                                    << ::testing::PrintToString(texts);
        for (const auto &t : texts) {
          seen.insert({status, t.substr(std::string("ztsocket: ").size())});
        }
      }
      if (row.commander) {
        // The listening port was released again: a client finds no one.
        EXPECT_THROW(sim::Client{commanderPort}, std::system_error);
      }
    }
    // The next attempt starts without a tree again.
    unloadTree();
  });
  EXPECT_GT(failures, 0);
  for (const Outcome &o : row.mustSee) {
    EXPECT_TRUE(seen.count(o)) << "never saw " << o;
  }
}

const std::vector<Outcome> kTreeOutcomes = {
    {ZT_NO_RESOURCES,
     "ERROR, ztsocketsocket_open, Not enough memory to create resource tree!"},
    {ZT_NO_RESOURCES,
     "ERROR, Base::initObject, Not enough memory to create HwInterface!"},
    {ZT_BAD_ADDRESS, ""},
};

std::vector<Outcome> with(std::vector<Outcome> base,
                          std::vector<Outcome> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

INSTANTIATE_TEST_SUITE_P(
    Opens, AllocationSweepTest,
    ::testing::Values(
        SweepCase{"device", false,
                  with(kTreeOutcomes,
                       {{ZT_NO_RESOURCES,
                         "ERROR, IntfResource::findRsrc, Not enough memory to "
                         "create DevResource!\n"},
                        {ZT_NO_RESOURCES,
                         "ERROR, DevResource::newSession, not enough memory "
                         "to create device session!\n"}})},
        SweepCase{"commander", true,
                  with(kTreeOutcomes,
                       {{ZT_NO_RESOURCES,
                         "ERROR, IntfResource::findRsrc, Not enough memory to "
                         "create CmdrResource!\n"},
                        {ZT_NO_RESOURCES,
                         "ERROR, CmdrResource::newSession, not enough memory "
                         "to create device session!\n"}})}));

// ---- Socket-level failures of open after the session was created: each
// gives its report and status, hands out nothing and leaves no session
// listed, so the next open on the same address works.

struct SocketFailureCase {
  const char *name;
  bool commander;
  std::function<void()> arm;
  std::int32_t status;
  std::vector<std::string> reports;  // in order, without the prefix
  friend std::ostream &operator<<(std::ostream &out,
                                  const SocketFailureCase &c) {
    return out << c.name;
  }
};

class SocketFailureTest
    : public CoreFixture,
      public ::testing::WithParamInterface<SocketFailureCase> {};

TEST_P(SocketFailureTest, FailsWithItsReportAndLeavesNothing) {
  const SocketFailureCase &row = GetParam();
  const std::uint16_t commanderPort = testing::unusedPort();
  auto openIt = [&](void **session) {
    return row.commander ? open(ZT_PRIMARY_COMMANDER, commanderPort, nullptr,
                                nullptr, session)
                         : openDevice(session);
  };
  row.arm();
  void *session = &session;
  EXPECT_EQ(openIt(&session), row.status);
  EXPECT_EQ(session, nullptr);
  plat::testing::resetFaults();
  std::vector<std::string> got;
  for (const auto &t : logs_.texts()) {
    got.push_back(t.substr(std::string("ztsocket: ").size()));
  }
  EXPECT_EQ(got, row.reports);
  ASSERT_EQ(openIt(&session), ZT_OK);
  EXPECT_NE(session, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SocketFailureTest,
    ::testing::Values(
        SocketFailureCase{"device data socket not created",
                          false,
                          [] { plat::testing::failSocketCreationAfter(0); },
                          ZT_NO_CONNECTION,
                          {"Error creating data socket\n"}},
        SocketFailureCase{"commander socket not created",
                          true,
                          [] { plat::testing::failSocketCreationAfter(0); },
                          ZT_NO_CONNECTION,
                          {"Error creating socket\n"}},
        SocketFailureCase{
            "listen refused",
            true,
            [] { plat::testing::setListenError(plat::kSockNoBuffers); },
            ZT_NO_RESOURCES,
            {std::string("Error #10055: ") +
             plat::socketErrorText(plat::kSockNoBuffers)}},
        SocketFailureCase{
            "socket library start-up refused",
            false,
            [] { plat::testing::setStartupError(plat::kSockProcLimit); },
            ZT_NO_RESOURCES,
            {"Error initializing winsock subsystem\n",
             std::string("Error #10067: ") +
                 plat::socketErrorText(plat::kSockProcLimit)}}));

// A port that another listener holds cannot be bound: the commander open
// fails with the translation of "address in use" and releases its socket.
TEST_F(CoreFaultTest, CommanderOnAPortInUseFailsAtTheBind) {
  sim::Fd holder = sim::listenLoopback(0);
  const std::uint16_t port = sim::localPort(holder.get());
  void *session = &session;
  EXPECT_EQ(open(ZT_PRIMARY_COMMANDER, port, nullptr, nullptr, &session),
            ZT_IO_ERROR);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(logCountStartingWith(kPortHeldReport), 1)
      << ::testing::PrintToString(logs_.texts());
}

}  // namespace
}  // namespace zt
