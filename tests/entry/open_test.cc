// The open entry through the loaded module's table: address texts, ports,
// refused and unresolvable peers, commander listeners, the control-port
// handshake and its failures, and the arguments open refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/driver_fixture.h"
#include "tools/sim/client.h"

namespace zt::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kLoopbackNetworkOrder = 0x0100007Fu;  // 127.0.0.1

// A value outSession cannot get from open, to see that open wrote null.
void *const kUnwritten = reinterpret_cast<void *>(std::uintptr_t{0x5A5A5A5A});

using OpenTest = DriverFixture;

// ---- Device opens that succeed.

struct AddressCase {
  const char *name;
  const char *hostText;
  std::int32_t portHigh;  // added to the port: only the low 16 bits count
  friend std::ostream &operator<<(std::ostream &out, const AddressCase &c) {
    return out << c.name;
  }
};

class OpenAddressTest : public DriverFixture,
                        public ::testing::WithParamInterface<AddressCase> {};

TEST_P(OpenAddressTest, ConnectsToTheInstrument) {
  const AddressCase &row = GetParam();
  void *session = kUnwritten;
  ASSERT_EQ(open(instrument().port() + row.portHigh, 0, row.hostText, nullptr,
                 &session),
            ZT_OK)
      << ::testing::PrintToString(logs());
  ASSERT_NE(session, nullptr);
  ASSERT_NE(session, kUnwritten);
  EXPECT_TRUE(instrument().waitFor(
      [](const sim::Recording &r) { return r.openDataConnections == 1; },
      kEventualWait));
  std::uint32_t peer = 0;
  EXPECT_EQ(module().docmd(session, 0, ZT_CMD_PEER_ADDRESS, 4, &peer), ZT_OK);
  EXPECT_EQ(peer, kLoopbackNetworkOrder);
  ASSERT_EQ(write(session, "ECHO hello\n"), ZT_OK);
  EXPECT_EQ(readExactly(session, 6), "hello\n");
  EXPECT_TRUE(logs().empty()) << ::testing::PrintToString(logs());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, OpenAddressTest,
    ::testing::Values(
        AddressCase{"dotted", "127.0.0.1", 0},
        AddressCase{"host name", "localhost", 0},
        AddressCase{"primary above 16 bits", "127.0.0.1", 0x10000},
        AddressCase{"primary far above 16 bits", "127.0.0.1", 0x7FFF0000}));

// ---- Device opens that fail: the status, outSession null, and the report
// that must come first.

struct FailedOpenCase {
  const char *name;
  // The primary address, given the instrument's data port.
  std::function<std::int32_t(std::uint16_t)> primary;
  std::string hostText;
  std::int32_t status;
  const char *report;        // must be among the reports; null: none required
  std::int32_t socketError;  // its "Error #" report must follow; 0: none
  friend std::ostream &operator<<(std::ostream &out, const FailedOpenCase &c) {
    return out << c.name;
  }
};

class FailedOpenTest : public DriverFixture,
                       public ::testing::WithParamInterface<FailedOpenCase> {};

TEST_P(FailedOpenTest, FailsWithItsStatusAndReport) {
  const FailedOpenCase &row = GetParam();
  void *session = kUnwritten;
  const std::int32_t status = open(row.primary(instrument().port()), 0,
                                   row.hostText.c_str(), nullptr, &session);
  const auto texts = logs();
  if (row.status == ZT_BAD_ADDRESS && status == ZT_IO_ERROR &&
      std::any_of(texts.begin(), texts.end(), [](const std::string &t) {
        return t.rfind("ztsocket: Error #11002:", 0) == 0;
      })) {
    GTEST_SKIP() << "the resolver could not answer (no name service here)";
  }
  EXPECT_EQ(status, row.status) << ::testing::PrintToString(texts);
  EXPECT_EQ(session, nullptr);
  auto at = texts.begin();
  if (row.report != nullptr) {
    at = std::find(texts.begin(), texts.end(), reportText(row.report));
    ASSERT_NE(at, texts.end()) << ::testing::PrintToString(texts);
    ++at;
  }
  if (row.socketError != 0) {
    const std::string prefix =
        "ztsocket: Error #" + std::to_string(row.socketError) + ": ";
    EXPECT_TRUE(std::any_of(
        at, texts.end(),
        [&](const std::string &t) { return t.rfind(prefix, 0) == 0; }))
        << "no report of socket error " << row.socketError
        << " after the open's own: " << ::testing::PrintToString(texts);
  }
}

std::int32_t samePort(std::uint16_t port) { return port; }

INSTANTIATE_TEST_SUITE_P(
    Peers, FailedOpenTest,
    ::testing::Values(
        FailedOpenCase{"refused connection",
                       [](std::uint16_t) { return unusedLoopbackPort(); },
                       "127.0.0.1", ZT_NO_CONNECTION,
                       "Data Socket Connection Error\n", 10061},
        FailedOpenCase{"host name that does not resolve", samePort,
                       "no-such-host.invalid", ZT_BAD_ADDRESS, nullptr, 11001},
        FailedOpenCase{"negative primary other than -1 and -2",
                       [](std::uint16_t) { return -3; }, "127.0.0.1",
                       ZT_BAD_PARAMETER,
                       "ERROR, IntfResource::findRsrc, primary address must "
                       "be between 0 and 30, is -3\n",
                       0},
        FailedOpenCase{"host text of 260 characters", samePort,
                       std::string(260, 'h'), ZT_BAD_PARAMETER,
                       "ERROR, ztsocketsocket_open, bracket value longer than "
                       "259 characters, invalid param.\n",
                       0},
        FailedOpenCase{"host text of 4000 characters", samePort,
                       std::string(4000, '1'), ZT_BAD_PARAMETER,
                       "ERROR, ztsocketsocket_open, bracket value longer than "
                       "259 characters, invalid param.\n",
                       0}));

// 255.255.255.255 is the dotted parser's failure value, so it is resolved as
// a name instead, which yields that very address; the connect to it fails.
// Which status that gives depends on how the system refuses a TCP connect
// to the broadcast address; what matters is that the open got as far as the
// connect instead of refusing the text.
TEST_F(OpenTest, AllOnesAddressFailsAtTheConnect) {
  void *session = kUnwritten;
  const std::int32_t status =
      open(instrument().port(), 0, "255.255.255.255", nullptr, &session);
  EXPECT_NE(status, ZT_OK);
  EXPECT_NE(status, ZT_BAD_PARAMETER);
  EXPECT_EQ(session, nullptr);
  EXPECT_TRUE(logged("Data Socket Connection Error\n"))
      << ::testing::PrintToString(logs());
}

TEST_F(OpenTest, NullHostTextIsRefused) {
  void *session = kUnwritten;
  EXPECT_EQ(open(instrument().port(), 0, nullptr, nullptr, &session),
            ZT_BAD_PARAMETER);
  EXPECT_EQ(session, nullptr);
  EXPECT_TRUE(logged("NULL bracket value, invalid param.\n"))
      << ::testing::PrintToString(logs());
}

TEST_F(OpenTest, NullInterfaceInfoIsRefused) {
  void *session = kUnwritten;
  EXPECT_EQ(module().open(instrument().port(), 0, "127.0.0.1", nullptr, nullptr,
                          &session),
            ZT_BAD_PARAMETER);
  EXPECT_EQ(session, nullptr);
  EXPECT_TRUE(
      logged("ERROR, ztsocketsocket_open, NULL interface info, "
             "invalid param.\n"))
      << ::testing::PrintToString(logs());
}

// An interface session is refused before anything is built: no tree exists
// afterwards, so an entry on any handle answers 4 without a report.
TEST_F(OpenTest, InterfaceSessionIsRefusedAndBuildsNoTree) {
  void *session = kUnwritten;
  EXPECT_EQ(open(ZT_PRIMARY_INTERFACE, 0, "127.0.0.1", nullptr, &session),
            ZT_NOT_SUPPORTED);
  EXPECT_EQ(session, nullptr);
  std::uint32_t bogus[64] = {};
  std::uint32_t count = 0xDEADBEEF;
  EXPECT_EQ(module().write(bogus, 100, "x", 1, &count), ZT_BAD_SESSION);
  EXPECT_EQ(count, 0xDEADBEEFu);
  EXPECT_TRUE(logs().empty()) << ::testing::PrintToString(logs());
}

// ---- Commander opens.

TEST_F(OpenTest, CommanderListensOnItsPortIgnoringTexts) {
  const std::uint16_t port = unusedLoopbackPort();
  void *session = openCommander(port);  // null host text and query
  ASSERT_NE(session, nullptr);
  EXPECT_NO_THROW(sim::Client client(port));
  EXPECT_TRUE(logs().empty()) << ::testing::PrintToString(logs());
}

TEST_F(OpenTest, CommanderIgnoresGivenTexts) {
  const std::uint16_t port = unusedLoopbackPort();
  void *session = kUnwritten;
  ASSERT_EQ(
      open(ZT_PRIMARY_COMMANDER, port, "not an address", "*CTRL?\n", &session),
      ZT_OK);
  EXPECT_NO_THROW(sim::Client client(port));
  EXPECT_EQ(instrument().snapshot().dataConnections, 0);
}

TEST_F(OpenTest, CommanderWithoutPortIsRefused) {
  void *session = kUnwritten;
  EXPECT_EQ(open(ZT_PRIMARY_COMMANDER, -1, nullptr, nullptr, &session),
            ZT_BAD_PARAMETER);
  EXPECT_EQ(session, nullptr);
}

// ---- Two opens of one address: a resource shared, sessions and
// connections of their own.

TEST_F(OpenTest, TwoOpensOfOneAddressWorkIndependently) {
  void *first = openDevice();
  void *second = openDevice();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_TRUE(instrument().waitFor(
      [](const sim::Recording &r) { return r.openDataConnections == 2; },
      kEventualWait));
  // Both report the same address pair: the resource's.
  std::int32_t a[2] = {}, b[2] = {};
  EXPECT_EQ(module().docmd(first, 0, ZT_CMD_ADDRESSES, 8, a), ZT_OK);
  EXPECT_EQ(module().docmd(second, 0, ZT_CMD_ADDRESSES, 8, b), ZT_OK);
  EXPECT_EQ(std::vector<std::int32_t>(a, a + 2),
            std::vector<std::int32_t>(b, b + 2));
  // Interleaved exchanges do not cross.
  ASSERT_EQ(write(first, "ECHO first\n"), ZT_OK);
  ASSERT_EQ(write(second, "ECHO second\n"), ZT_OK);
  EXPECT_EQ(readExactly(second, 7), "second\n");
  EXPECT_EQ(readExactly(first, 6), "first\n");
  EXPECT_EQ(close(first), ZT_OK);
  ASSERT_EQ(write(second, "ECHO alone\n"), ZT_OK);
  EXPECT_EQ(readExactly(second, 6), "alone\n");
}

// ---- The control-port handshake.

// Counts the service requests its handler is called for.
struct SrqCount {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;

  static void handler(std::uintptr_t data) {
    auto *self = reinterpret_cast<SrqCount *>(data);
    std::lock_guard<std::mutex> hold(self->mutex);
    ++self->calls;
    self->changed.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, kEventualWait, [&] { return calls >= n; });
  }
};

// The handler's counter outlives the module's unload in TearDown, which
// ends the listener thread that calls the handler.
class ControlOpenTest : public DriverFixture {
 protected:
  SrqCount srq_;
};

// The instrument answers the control query at once, or late but within
// the driver's two-second wait for the reply: either way the session gets
// its control connection and its service requests reach the handler.
struct ReplyDelayCase {
  const char *name;
  std::chrono::milliseconds delay;
  friend std::ostream &operator<<(std::ostream &out, const ReplyDelayCase &c) {
    return out << c.name;
  }
};

class ControlReplyDelayTest
    : public ControlOpenTest,
      public ::testing::WithParamInterface<ReplyDelayCase> {};

TEST_P(ControlReplyDelayTest, HandshakeConnectsTheControlPort) {
  const ReplyDelayCase &row = GetParam();
  instrument().setControlQueryDelay(row.delay);
  const auto start = std::chrono::steady_clock::now();
  void *session = openDevice("*CTRL?\n");
  ASSERT_NE(session, nullptr);
  // The open waited for the late reply (the delay really took effect).
  EXPECT_GE(std::chrono::steady_clock::now() - start, row.delay);
  ASSERT_TRUE(instrument().waitFor(
      [](const sim::Recording &r) {
        return r.controlHandshakes == 1 && r.openControlConnections == 1;
      },
      kEventualWait));
  const sim::Recording seen = instrument().snapshot();
  EXPECT_EQ(seen.data, "*CTRL?\n") << "the query, exactly as given";
  EXPECT_EQ(seen.control, "\n");
  EXPECT_TRUE(logs().empty()) << ::testing::PrintToString(logs());
  // The control connection is in use: a service request reaches the handler.
  ASSERT_EQ(module().installSrq(session, SrqCount::handler,
                                reinterpret_cast<std::uintptr_t>(&srq_)),
            ZT_OK);
  ASSERT_EQ(write(session, "SRQ:RAISE\n"), ZT_OK);
  EXPECT_TRUE(srq_.waitFor(1));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ControlReplyDelayTest,
    ::testing::Values(ReplyDelayCase{"AtOnce", 0ms},
                      // Costs a second; half of the wait is left as margin.
                      ReplyDelayCase{"AfterASecond", 1000ms}),
    [](const ::testing::TestParamInfo<ReplyDelayCase> &info) {
      return std::string(info.param.name);
    });

// A failed handshake leaves the open successful, without a control
// connection, with the data connection working.
struct HandshakeCase {
  const char *name;
  std::function<void(sim::Instrument &)> script;
  const char *report;     // null: nothing reported
  bool controlConnected;  // the driver got as far as connecting it
  friend std::ostream &operator<<(std::ostream &out, const HandshakeCase &c) {
    return out << c.name;
  }
};

class HandshakeFailureTest
    : public DriverFixture,
      public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeFailureTest, OpenSucceedsWithoutControlConnection) {
  const HandshakeCase &row = GetParam();
  row.script(instrument());
  void *session = openDevice("*CTRL?\n");
  ASSERT_NE(session, nullptr);
  if (row.report == nullptr) {
    EXPECT_TRUE(logs().empty()) << ::testing::PrintToString(logs());
  } else {
    EXPECT_EQ(logs(), std::vector<std::string>{reportText(row.report)});
  }
  if (row.controlConnected) {
    // The driver closed its end: the instrument sees no control connection.
    EXPECT_TRUE(instrument().waitFor(
        [](const sim::Recording &r) {
          return r.controlConnections == 1 && r.openControlConnections == 0;
        },
        kEventualWait));
  } else {
    EXPECT_EQ(instrument().snapshot().controlConnections, 0);
  }
  ASSERT_EQ(write(session, "ECHO data\n"), ZT_OK);
  EXPECT_EQ(readExactly(session, 5), "data\n");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HandshakeFailureTest,
    ::testing::Values(
        // Costs the full 2 s of the wait for the reply.
        HandshakeCase{"no reply",
                      [](sim::Instrument &i) { i.setControlQueryReply(""); },
                      nullptr, false},
        HandshakeCase{"port zero",
                      [](sim::Instrument &i) { i.setControlQueryReply("0\n"); },
                      "Error getting back control port\n", false},
        HandshakeCase{
            "not a number",
            [](sim::Instrument &i) { i.setControlQueryReply("port\n"); },
            "Error getting back control port\n", false},
        HandshakeCase{
            "wrong byte for the line feed",
            [](sim::Instrument &i) {
              i.setControlHandshake(sim::ControlHandshake::kWrongByte);
            },
            "Error reading back new line from control connection\n", true},
        HandshakeCase{"peer closes instead of answering",
                      [](sim::Instrument &i) {
                        i.setControlHandshake(sim::ControlHandshake::kClose);
                      },
                      "Error reading back new line from control connection\n",
                      true},
        // Costs the full 2 s of the bounded wait for the echo.
        HandshakeCase{"peer never answers the line feed",
                      [](sim::Instrument &i) {
                        i.setControlHandshake(sim::ControlHandshake::kSilent);
                      },
                      "Error reading back new line from control connection\n",
                      true}));

}  // namespace
}  // namespace zt::testing
