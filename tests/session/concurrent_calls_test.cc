// One session from many host threads at once, through the loaded module,
// with the host threads written in C (race_host.c): every record of a
// stream reaches exactly one reader, whole; every write goes out whole; a
// write goes ahead while a read of the same session waits; a read waiting
// for its turn keeps to its own deadline; close ends reads that wait for
// their turn as well as the read that waits for data.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/session/race_host.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/process_census.h"
#include "tools/sim/client.h"

namespace zt::testing {
namespace {

constexpr std::uint32_t kRecords = 4000;
constexpr int kReaders = 8;

// The stream: kRecords records, then one end marker per reader.
std::string recordStream(int readers) {
  std::string out;
  out.resize((kRecords + static_cast<std::uint32_t>(readers)) *
             ZT_RACE_RECORD_SIZE);
  char *p = out.data();
  for (std::uint32_t n = 0; n < kRecords; ++n, p += ZT_RACE_RECORD_SIZE) {
    ztRaceFormat(p, n, 0);
  }
  for (int i = 0; i < readers; ++i, p += ZT_RACE_RECORD_SIZE) {
    ztRaceFormat(p, 0, 1);
  }
  return out;
}

enum class Peer { kDevice, kCommander };

struct ReadersCase {
  const char *name;
  Peer peer;
  std::uint32_t flags;
  std::uint32_t readSize;
  bool termChar;  // commander: the line feed as its termination character
  friend std::ostream &operator<<(std::ostream &out, const ReadersCase &c) {
    return out << c.name;
  }
};

class ManyReadersTest : public DriverFixture,
                        public ::testing::WithParamInterface<ReadersCase> {};

// Each read is one contiguous piece of the stream: with reads of one
// record's size, or ending at the line feed, every piece is one whole
// record, and no record is lost or delivered twice.
TEST_P(ManyReadersTest, EveryRecordReachesExactlyOneReaderWhole) {
  const ReadersCase &row = GetParam();
  void *session = nullptr;
  std::optional<sim::Client> client;
  const std::string stream = recordStream(kReaders);
  if (row.peer == Peer::kDevice) {
    session = openDevice();
    ASSERT_NE(session, nullptr);
    instrument().sendRaw(stream);
  } else {
    const std::uint16_t port = unusedLoopbackPort();
    session = openCommander(port);
    ASSERT_NE(session, nullptr);
    if (row.termChar) {
      std::uint32_t words[2] = {ZT_ATTR_TERM_CHAR,
                                ZT_TERM_CHAR_ENABLE | ('\n'
                                                       << 16)};
      ASSERT_EQ(module().docmd(session, 0, ZT_CMD_SET_ATTRIBUTE, 0, words),
                ZT_OK);
    }
    // Queued in the connection before any reader accepts it.
    client.emplace(port);
    ASSERT_TRUE(client->send(stream).ok());
  }

  std::vector<unsigned char> seen(kRecords, 0);
  ZtRaceReaders r = {};
  r.table = &module().table();
  r.session = session;
  r.threads = kReaders;
  r.flags = row.flags;
  r.termByte = '\n';
  r.readSize = row.readSize;
  r.timeoutMs = kTransferTimeoutMs;
  r.termCharMode = row.termChar ? 1 : 0;
  r.records = kRecords;
  r.seen = seen.data();
  ASSERT_EQ(ztRaceRead(&r), 0);

  EXPECT_EQ(r.failures, 0) << "last failure " << r.lastFailure;
  EXPECT_EQ(r.torn, 0) << "pieces that were not one whole record";
  EXPECT_EQ(r.ends, kReaders);
  int missing = 0, twice = 0;
  for (unsigned char c : seen) {
    missing += c == 0;
    twice += c > 1;
  }
  EXPECT_EQ(missing, 0) << "records no reader got";
  EXPECT_EQ(twice, 0) << "records delivered more than once";
}

INSTANTIATE_TEST_SUITE_P(
    OneSession, ManyReadersTest,
    ::testing::Values(
        ReadersCase{"device, reads of one record", Peer::kDevice, 0,
                    ZT_RACE_RECORD_SIZE, false},
        ReadersCase{"device, reads ending at the line feed", Peer::kDevice,
                    ZT_READ_FLAG_TERM_BYTE, 64, false},
        ReadersCase{"device, large reads ending at the line feed "
                    "(received straight into the caller's buffer)",
                    Peer::kDevice, ZT_READ_FLAG_TERM_BYTE, 8192, false},
        ReadersCase{"commander, reads of one record", Peer::kCommander, 0,
                    ZT_RACE_RECORD_SIZE, false},
        ReadersCase{"commander, reads ending at the line feed",
                    Peer::kCommander, ZT_READ_FLAG_TERM_BYTE, 64, false},
        ReadersCase{"commander, the line feed as termination character",
                    Peer::kCommander, 0, 64, true}),
    [](const ::testing::TestParamInfo<ReadersCase> &info) {
      return "Case" + std::to_string(info.index);
    });

// ---- many writers on one session

// A small receive buffer on the instrument's side makes the writes wait for
// room to send part-way, which is where two writes would interleave.
class ManyWritersTest : public DriverFixture {
 protected:
  sim::InstrumentOptions instrumentOptions() const override {
    sim::InstrumentOptions options;
    options.receiveBuffer = 4096;
    return options;
  }
};

// Each write goes out whole: the instrument receives whole blocks, one
// writer's at a time, and every block of every writer.
TEST_F(ManyWritersTest, EveryWriteGoesOutWhole) {
  constexpr int kWriters = 4;
  constexpr int kBlocks = 8;
  constexpr std::uint32_t kBlockSize = 256 * 1024;
  void *session = openDevice();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(ztRaceWrite(&module().table(), session, kWriters, kBlocks,
                        kBlockSize, kTransferTimeoutMs),
            0);
  const std::uint64_t total = std::uint64_t{kWriters} * kBlocks * kBlockSize;
  ASSERT_TRUE(instrument().waitReceived(total, kEventualWait));
  const std::string got = instrument().received();
  ASSERT_EQ(got.size(), total);
  int torn = 0;
  int perWriter[kWriters] = {};
  for (std::size_t at = 0; at < got.size(); at += kBlockSize) {
    const char letter = got[at];
    if (got.find_first_not_of(letter, at) < at + kBlockSize) ++torn;
    if (letter >= 'A' && letter < 'A' + kWriters) ++perWriter[letter - 'A'];
  }
  EXPECT_EQ(torn, 0) << "blocks mixed with another writer's bytes";
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(perWriter[i], kBlocks) << "writer " << i;
  }
}

// ---- reads that wait: blocked host threads, seen asleep in the driver

class WaitingCallsTest : public DriverFixture {
 protected:
  // Starts n readers without a deadline on session and waits until each
  // sleeps inside the driver.
  void startBlocked(void *session, int n) {
    readers_.assign(static_cast<std::size_t>(n), ZtBlockedReader{});
    for (auto &b : readers_) {
      b.table = &module().table();
      b.session = session;
    }
    ASSERT_EQ(ztStartBlockedReaders(readers_.data(), n), 0);
    started_ = true;
    ASSERT_TRUE(allAsleep());
  }
  bool allAsleep() {
    return holdsWithin(
        [&] {
          for (auto &b : readers_) {
            const int tid = __atomic_load_n(&b.tid, __ATOMIC_ACQUIRE);
            if (tid == 0 || !threadSleeps(tid)) return false;
          }
          return true;
        },
        kEventualWait);
  }
  void join() {
    if (started_) {
      ztJoinBlockedReaders(readers_.data(), static_cast<int>(readers_.size()));
    }
    started_ = false;
  }
  void TearDown() override {
    // Whatever happened, the readers must not outlive the module.
    for (void *s : {device_, commander_}) {
      if (s != nullptr) close(s);
    }
    join();
    DriverFixture::TearDown();
  }

  void *device_ = nullptr;
  void *commander_ = nullptr;
  std::vector<ZtBlockedReader> readers_;
  bool started_ = false;
};

// A host writes on one thread and reads on another: the write goes out
// while the read waits for the reply.
TEST_F(WaitingCallsTest, WriteProceedsWhileAReadWaits) {
  instrument().setReply("PING", "PONG\n");
  device_ = openDevice();
  ASSERT_NE(device_, nullptr);
  startBlocked(device_, 1);
  std::uint32_t count = 0;
  EXPECT_EQ(write(device_, "PING\n", kTransferTimeoutMs, &count), ZT_OK);
  EXPECT_EQ(count, 5u);
  join();
  EXPECT_EQ(readers_[0].status, ZT_OK);
  EXPECT_EQ(readers_[0].count, 5u);
}

// A read that waits for another read of its session to finish counts that
// wait against its own deadline: 15 with nothing delivered; the read that
// had the turn is not disturbed.
TEST_F(WaitingCallsTest, ReadWaitingForItsTurnEndsAtItsDeadline) {
  device_ = openDevice();
  ASSERT_NE(device_, nullptr);
  startBlocked(device_, 1);
  const ReadOutcome waited = read(device_, 16, 50);
  EXPECT_EQ(waited.status, ZT_TIMEOUT);
  EXPECT_EQ(waited.count, 0u);
  EXPECT_EQ(waited.reason, 0u);
  instrument().sendRaw("late\n");
  join();
  EXPECT_EQ(readers_[0].status, ZT_OK);
  EXPECT_EQ(readers_[0].count, 5u);
}

struct CloseCase {
  const char *name;
  Peer peer;
  bool client;  // commander: a client is connected (and silent)
  friend std::ostream &operator<<(std::ostream &out, const CloseCase &c) {
    return out << c.name;
  }
};

class CloseWithReadersTest : public WaitingCallsTest,
                             public ::testing::WithParamInterface<CloseCase> {};

// Close wakes the read that waits for data (or for a client) and the reads
// that wait for their turn behind it; each comes back with a failure, and
// close returns only after they have all left.
TEST_P(CloseWithReadersTest, EveryWaitingReadComesBackWithAFailure) {
  const CloseCase &row = GetParam();
  std::optional<sim::Client> client;
  void *session;
  if (row.peer == Peer::kDevice) {
    session = device_ = openDevice();
  } else {
    const std::uint16_t port = unusedLoopbackPort();
    session = commander_ = openCommander(port);
    if (row.client) {
      client.emplace(port);
      ASSERT_TRUE(client->send("!").ok());
      ASSERT_EQ(read(session, 1).bytes, "!");
    }
  }
  ASSERT_NE(session, nullptr);
  startBlocked(session, 3);
  EXPECT_EQ(close(session), ZT_OK);
  device_ = commander_ = nullptr;
  join();
  for (const auto &b : readers_) {
    EXPECT_NE(b.status, ZT_OK);
    EXPECT_NE(b.status, ZT_TIMEOUT);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, CloseWithReadersTest,
    ::testing::Values(
        CloseCase{"device", Peer::kDevice, false},
        CloseCase{"commander waiting for a client", Peer::kCommander, false},
        CloseCase{"commander with a silent client", Peer::kCommander, true}),
    [](const ::testing::TestParamInfo<CloseCase> &info) {
      return "Case" + std::to_string(info.index);
    });

}  // namespace
}  // namespace zt::testing
