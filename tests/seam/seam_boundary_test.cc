// The boundary cases through the loaded module against the seam instrument:
// opens by address and by name, a query, bulk reads with and without a
// termination byte, a deadline that passes, a refused connection, a service
// request over the control connection, and close waking a blocked read and
// a blocked accept. The same cases run on every backend (under wine beside
// ztsock32.dll).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>

#include "platform/event.h"
#include "platform/socket.h"
#include "tests/seam/seam_fixture.h"

namespace zt::seam {
namespace {

// A socket bound to a port on 127.0.0.1 that never listens: while it is
// held, connects to the port are refused and nobody else can take the port.
class RefusingPort {
 public:
  RefusingPort() {
    plat::sockStartup(0x0101);
    s_ = plat::sockStream();
    if (s_ == plat::kInvalidSocket) return;
    if (plat::sockBind(s_, plat::parseDotted("127.0.0.1"), 0) == 0) {
      port_ = plat::localPort(s_);
    }
  }
  ~RefusingPort() {
    if (s_ != plat::kInvalidSocket) plat::sockClose(s_);
  }
  RefusingPort(const RefusingPort &) = delete;
  RefusingPort &operator=(const RefusingPort &) = delete;

  std::uint16_t port() const { return port_; }

 private:
  plat::Socket s_ = plat::kInvalidSocket;
  std::uint16_t port_ = 0;
};

struct AddressCase {
  const char *name;
  const char *hostText;
  friend std::ostream &operator<<(std::ostream &out, const AddressCase &c) {
    return out << c.name;
  }
};

class OpenAndQueryTest : public SeamFixture,
                         public ::testing::WithParamInterface<AddressCase> {};

TEST_P(OpenAndQueryTest, AnswersAQueryUpToTheTerminationByte) {
  void *s = openDevice(GetParam().hostText);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(write(s, "*IDN?\n"), ZT_OK);
  const ReadResult r = read(s, 256, kTransferTimeoutMs, '\n');
  EXPECT_EQ(r.status, ZT_OK) << r;
  EXPECT_EQ(r.bytes, kIdentity);
  EXPECT_EQ(r.reason, static_cast<std::uint32_t>(ZT_REASON_TERM_BYTE));
  std::uint32_t peer = 0;
  EXPECT_EQ(module().docmd(s, 0, ZT_CMD_PEER_ADDRESS, 4, &peer), ZT_OK);
  EXPECT_EQ(peer, plat::parseDotted("127.0.0.1"));
}

INSTANTIATE_TEST_SUITE_P(Addresses, OpenAndQueryTest,
                         ::testing::Values(AddressCase{"dotted", "127.0.0.1"},
                                           AddressCase{"host_name",
                                                       "localhost"}),
                         [](const auto &info) { return info.param.name; });

class TransferTest : public SeamFixture {};

std::string bulkOf(std::size_t n) {
  std::string bulk;
  while (bulk.size() < n) bulk += kBulkPattern;
  bulk.resize(n);
  return bulk;
}

TEST_F(TransferTest, BulkReadWithoutTerminationByteFillsEachBuffer) {
  void *s = openDevice();
  ASSERT_NE(s, nullptr);
  constexpr std::size_t kTotal = 300000;
  ASSERT_EQ(write(s, "BULK? " + std::to_string(kTotal) + "\n"), ZT_OK);
  std::string got;
  // Without a termination byte a read ends when its buffer is full: each
  // asks for a piece, the last for what is left.
  constexpr std::size_t kPiece = 65536;
  while (got.size() < kTotal) {
    const auto size =
        static_cast<std::uint32_t>(std::min(kPiece, kTotal - got.size()));
    const ReadResult r = read(s, size);
    ASSERT_EQ(r.status, ZT_OK) << r << " after " << got.size() << " bytes";
    ASSERT_EQ(r.bytes.size(), size) << r;
    EXPECT_EQ(r.reason, static_cast<std::uint32_t>(ZT_REASON_SIZE));
    got += r.bytes;
  }
  EXPECT_EQ(got, bulkOf(kTotal));
}

TEST_F(TransferTest, BulkReadStopsAfterTheTerminationByteAndKeepsTheRest) {
  void *s = openDevice();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(write(s, "BULK? 40\n"), ZT_OK);
  // 'f' ends each 16-byte round of the pattern.
  const ReadResult first = read(s, 256, kTransferTimeoutMs, 'f');
  EXPECT_EQ(first.status, ZT_OK) << first;
  EXPECT_EQ(first.bytes, kBulkPattern);
  EXPECT_EQ(first.reason, static_cast<std::uint32_t>(ZT_REASON_TERM_BYTE));
  const ReadResult second = read(s, 16, kTransferTimeoutMs, 'f');
  EXPECT_EQ(second.bytes, kBulkPattern);
  const ReadResult rest = read(s, 8);
  EXPECT_EQ(rest.bytes, "01234567");
  EXPECT_EQ(rest.reason, static_cast<std::uint32_t>(ZT_REASON_SIZE));
}

TEST_F(TransferTest, ReadWithoutAnswerTimesOut) {
  void *s = openDevice();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(write(s, "no answer to this\n"), ZT_OK);
  const ReadResult r = read(s, 16, 30, '\n');
  EXPECT_EQ(r.status, ZT_TIMEOUT) << r;
  EXPECT_TRUE(r.bytes.empty());
  EXPECT_EQ(r.reason, 0u);
}

TEST_F(TransferTest, RefusedConnectionFailsTheOpenAsNoConnection) {
  const RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  void *s = nullptr;
  EXPECT_EQ(open(refusing.port(), 0, "127.0.0.1", nullptr, &s),
            ZT_NO_CONNECTION);
  EXPECT_EQ(s, nullptr);
}

// ---- service requests over the control connection

plat::EventHandle gSrqEvent = plat::kEventNotCreated;
std::atomic<std::uintptr_t> gSrqData{0};

void onSrq(std::uintptr_t data) {
  gSrqData.store(data);
  plat::setEvent(gSrqEvent);
}

TEST_F(TransferTest, ServiceRequestReachesTheHandlerWithItsData) {
  gSrqEvent = plat::createEvent();
  ASSERT_NE(gSrqEvent, plat::kEventFailed);
  void *s = openDevice("127.0.0.1", kControlQuery);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(instrument().waitForConnections(1, 1, kEventualWaitMs))
      << ::testing::PrintToString(module().logs());
  ASSERT_EQ(module().installSrq(s, onSrq, 0x5A5A), ZT_OK);
  ASSERT_EQ(write(s, "SRQ\n"), ZT_OK);
  EXPECT_EQ(plat::waitEvent(gSrqEvent, kEventualWaitMs),
            plat::WaitResult::kSignalled);
  EXPECT_EQ(gSrqData.load(), 0x5A5Au);
  // The handler may not run once close has returned: close before the
  // event goes.
  EXPECT_EQ(close(s), ZT_OK);
  module().unload();
  plat::closeEvent(gSrqEvent);
  gSrqEvent = plat::kEventNotCreated;
}

// ---- close from another thread

struct BlockedReadCase {
  const char *name;
  bool commander;
  friend std::ostream &operator<<(std::ostream &out, const BlockedReadCase &c) {
    return out << c.name;
  }
};

class CloseWakesTest : public SeamFixture,
                       public ::testing::WithParamInterface<BlockedReadCase> {};

// The read has no deadline: only close can end it. Whether close comes
// while the read waits or just before it starts, the read must fail and
// close must succeed.
TEST_P(CloseWakesTest, ABlockedReadWithoutDeadline) {
  void *s = nullptr;
  if (GetParam().commander) {
    // Port 0: the system picks one, so no parallel test can take it between
    // a probe and the listen. No client ever comes.
    ASSERT_EQ(open(-2, 0, "", nullptr, &s), ZT_OK)
        << ::testing::PrintToString(module().logs());
  } else {
    s = openDevice();
  }
  ASSERT_NE(s, nullptr);
  std::atomic<bool> started{false};
  auto pending = std::async(std::launch::async, [&] {
    started = true;
    return read(s, 16, 0);
  });
  while (!started) std::this_thread::yield();
  EXPECT_EQ(close(s), ZT_OK);
  ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(kEventualWaitMs)),
            std::future_status::ready)
      << "close did not wake the read";
  const ReadResult r = pending.get();
  EXPECT_NE(r.status, ZT_OK) << r;
  EXPECT_TRUE(r.bytes.empty());
}

INSTANTIATE_TEST_SUITE_P(Sessions, CloseWakesTest,
                         ::testing::Values(BlockedReadCase{"device", false},
                                           BlockedReadCase{"commander_accept",
                                                           true}),
                         [](const auto &info) { return info.param.name; });

}  // namespace
}  // namespace zt::seam
