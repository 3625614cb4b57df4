// The device session's data path through the loaded module, against the
// scripted instrument: what a read delivers and why it ended, what stays
// buffered for the next read, deadlines, the connection's loss, and writes
// that cannot be sent.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/driver_fixture.h"
#include "tools/sim/pattern.h"

namespace zt::testing {
namespace {

using namespace std::chrono_literals;

// What a count word holds before the driver writes it.
constexpr std::uint32_t kUntouchedCount = 0xDEADBEEF;

// A device session on the instrument, opened for each test.
class DevSessionTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    session_ = openDevice();
    ASSERT_NE(session_, nullptr);
  }

  // Has the instrument send bytes on the session's connection.
  void send(const std::string &bytes) { instrument().sendRaw(bytes); }

  void *session_ = nullptr;
};

// ---- Reads of scripted input, as a sequence of reads each with its own
// size, flags and termination byte, and what each must return.

struct ReadStep {
  std::uint32_t size;
  std::uint32_t flags;
  std::uint32_t termByte;
  std::string bytes;     // delivered
  std::uint32_t reason;  // status 0 for every step
};

struct ReadCase {
  const char *name;
  std::string input;
  std::vector<ReadStep> steps;
  friend std::ostream &operator<<(std::ostream &out, const ReadCase &c) {
    return out << c.name;
  }
};

class ReadSequenceTest : public DevSessionTest,
                         public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadSequenceTest, DeliversEachStepWithItsReason) {
  const ReadCase &row = GetParam();
  send(row.input);
  for (std::size_t i = 0; i < row.steps.size(); ++i) {
    const ReadStep &step = row.steps[i];
    const ReadOutcome got = read(session_, step.size, kTransferTimeoutMs,
                                 step.flags, step.termByte);
    EXPECT_EQ(got.status, ZT_OK) << "step " << i << ": " << got;
    EXPECT_EQ(got.bytes, step.bytes) << "step " << i;
    EXPECT_EQ(got.count, step.bytes.size()) << "step " << i;
    EXPECT_EQ(got.reason, step.reason) << "step " << i;
  }
  EXPECT_TRUE(logs().empty()) << ::testing::PrintToString(logs());
}

constexpr std::uint32_t kTerm = ZT_READ_FLAG_TERM_BYTE;
constexpr std::uint32_t kSize = ZT_REASON_SIZE;
constexpr std::uint32_t kTermReason = ZT_REASON_TERM_BYTE;

INSTANTIATE_TEST_SUITE_P(
    Reads, ReadSequenceTest,
    ::testing::Values(
        ReadCase{"part then the rest",
                 "ABCDEFGHIJKLMNOPQRSTUVWXY",
                 {{10, 0, 0, "ABCDEFGHIJ", kSize},
                  {15, 0, 0, "KLMNOPQRSTUVWXY", kSize}}},
        ReadCase{"size zero consumes nothing",
                 "abc",
                 {{0, 0, 0, "", kSize},
                  {0, kTerm, 'a', "", kSize},
                  {3, 0, 0, "abc", kSize}}},
        ReadCase{"termination byte ends the read, the rest stays",
                 "PQR\nSTU",
                 {{100, kTerm, '\n', "PQR\n", kTermReason},
                  {3, 0, 0, "STU", kSize}}},
        ReadCase{"termination byte as the last byte asked for",
                 "PQR\nSTU",
                 {{4, kTerm, '\n', "PQR\n", kSize | kTermReason},
                  {3, kTerm, '\n', "STU", kSize}}},
        ReadCase{"size reached before the termination byte",
                 "PQRSTU\n",
                 {{3, kTerm, '\n', "PQR", kSize},
                  {10, kTerm, '\n', "STU\n", kTermReason}}},
        ReadCase{"without the flag the byte is data",
                 "PQR\nSTU",
                 {{7, 0, '\n', "PQR\nSTU", kSize}}},
        ReadCase{"only the low 8 bits of the termination byte count",
                 "ab;cd",
                 {{10, kTerm, 0x1200 | ';', "ab;", kTermReason},
                  {2, 0, 0, "cd", kSize}}},
        ReadCase{"a zero termination byte",
                 std::string("ab\0cd", 5),
                 {{10, kTerm, 0, std::string("ab\0", 3), kTermReason},
                  {2, 0, 0, "cd", kSize}}},
        ReadCase{"several terminated reads from one receive",
                 "one\ntwo\nthree\n",
                 {{100, kTerm, '\n', "one\n", kTermReason},
                  {100, kTerm, '\n', "two\n", kTermReason},
                  {100, kTerm, '\n', "three\n", kTermReason}}}));

// ---- Deadlines and the end of the connection.

TEST_F(DevSessionTest, DeadlinePassingMidReadGivesTimeoutAndThePart) {
  send("abc");
  const ReadOutcome got = read(session_, 10, 300);
  EXPECT_EQ(got.status, ZT_TIMEOUT) << got;
  EXPECT_EQ(got.bytes, "abc");
  EXPECT_EQ(got.count, 3u);
  EXPECT_EQ(got.reason, 0u);
  EXPECT_TRUE(logs().empty())
      << "timeouts report nothing: " << ::testing::PrintToString(logs());
}

TEST_F(DevSessionTest, DeadlineWithNothingArrivingGivesTimeout) {
  const ReadOutcome got = read(session_, 10, 50, kTerm, '\n');
  EXPECT_EQ(got.status, ZT_TIMEOUT) << got;
  EXPECT_EQ(got.count, 0u);
  EXPECT_EQ(got.reason, 0u);
}

// The instrument closing ends the pending read with 6; from then on every
// write and read fails at once, and so do the option commands.
TEST_F(DevSessionTest, LostConnectionFailsEveryLaterTransfer) {
  send("xy");
  instrument().closeData();
  const ReadOutcome pending = read(session_, 10, 0);  // no deadline
  EXPECT_EQ(pending.status, ZT_NO_CONNECTION) << pending;
  EXPECT_EQ(pending.bytes, "xy");
  EXPECT_EQ(pending.reason, 0u);
  bool reportedReset = false;
  for (const auto &t : logs()) {
    reportedReset |= t.rfind("ztsocket: Error #10054: ", 0) == 0;
  }
  EXPECT_TRUE(reportedReset) << ::testing::PrintToString(logs());

  // The write fails through the stored error; the read at its mode switch.
  // A generous deadline: reaching it would mean they waited instead.
  std::uint32_t count = kUntouchedCount;
  EXPECT_EQ(write(session_, "ECHO x\n", 20000, &count), ZT_NO_CONNECTION);
  EXPECT_EQ(count, 0u);
  const ReadOutcome later = read(session_, 10, 20000);
  EXPECT_NE(later.status, ZT_OK) << later;
  EXPECT_NE(later.status, ZT_TIMEOUT) << later;
  EXPECT_EQ(later.count, 0u);
  EXPECT_EQ(later.reason, 0u);
  // A second round answers the same: nothing came back to life.
  EXPECT_EQ(write(session_, "ECHO x\n", 20000, &count), ZT_NO_CONNECTION);
  EXPECT_EQ(read(session_, 10, 20000).status, later.status);
}

// ---- Writes.

struct WriteCase {
  const char *name;
  std::int32_t length;
  std::int32_t status;
  const char *report;  // null: none
  friend std::ostream &operator<<(std::ostream &out, const WriteCase &c) {
    return out << c.name;
  }
};

class WriteLengthTest : public DevSessionTest,
                        public ::testing::WithParamInterface<WriteCase> {};

// Nothing is sent, the count is 0, and the session is fine afterwards: the
// instrument's first bytes are those of the next write.
TEST_P(WriteLengthTest, SendsNothing) {
  const WriteCase &row = GetParam();
  std::uint32_t count = kUntouchedCount;
  EXPECT_EQ(
      module().write(session_, kTransferTimeoutMs, "junk", row.length, &count),
      row.status);
  EXPECT_EQ(count, 0u);
  if (row.report == nullptr) {
    EXPECT_TRUE(logs().empty()) << ::testing::PrintToString(logs());
  } else {
    EXPECT_EQ(logs(), std::vector<std::string>{reportText(row.report)});
  }
  ASSERT_EQ(write(session_, "ECHO after\n"), ZT_OK);
  EXPECT_EQ(readExactly(session_, 6), "after\n");
  EXPECT_EQ(instrument().received(), "ECHO after\n");
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, WriteLengthTest,
    ::testing::Values(
        WriteCase{"zero", 0, ZT_OK, nullptr},
        WriteCase{"minus one", -1, ZT_OVERFLOW,
                  "ERROR: socket_write can't send that much data"},
        WriteCase{"most negative", INT32_MIN, ZT_OVERFLOW,
                  "ERROR: socket_write can't send that much data"}));

TEST_F(DevSessionTest, WriteReportsTheCountSent) {
  std::uint32_t count = 0;
  const std::string line = "ECHO counted\n";
  EXPECT_EQ(write(session_, line, kTransferTimeoutMs, &count), ZT_OK);
  EXPECT_EQ(count, line.size());
  EXPECT_EQ(readExactly(session_, 8), "counted\n");
}

// An instrument that reads nothing, with a small receive window.
class StalledInstrumentTest : public DevSessionTest {
 protected:
  sim::InstrumentOptions instrumentOptions() const override {
    sim::InstrumentOptions options;
    options.receiveBuffer = 4096;
    return options;
  }
};

// The write waits for room until its deadline, then answers 15 with the
// count of what went out; exactly those bytes reach the instrument once it
// reads again.
TEST_F(StalledInstrumentTest, WriteTimesOutWithThePartialCount) {
  instrument().stopReading(true);
  const std::string bulk = sim::patternBytes(sim::Pattern::kText, 32 << 20);
  std::uint32_t count = kUntouchedCount;
  EXPECT_EQ(write(session_, bulk, 300, &count), ZT_TIMEOUT);
  EXPECT_GT(count, 0u);
  EXPECT_LT(count, bulk.size());
  EXPECT_TRUE(logs().empty()) << ::testing::PrintToString(logs());
  instrument().stopReading(false);
  ASSERT_TRUE(instrument().waitReceived(count, kEventualWait));
  const std::string got = instrument().received();
  EXPECT_EQ(got.size(), count);
  EXPECT_TRUE(got == bulk.substr(0, got.size())) << "bytes were not in order";
}

// ---- Bulk reads: large requests take the direct path, with whatever was
// buffered delivered first; every byte must match the instrument's pattern.

struct BulkCase {
  const char *name;
  std::size_t total;
  std::size_t first;  // read on its own first (0: none)
  friend std::ostream &operator<<(std::ostream &out, const BulkCase &c) {
    return out << c.name;
  }
};

class BulkReadTest : public DevSessionTest,
                     public ::testing::WithParamInterface<BulkCase> {};

TEST_P(BulkReadTest, DeliversThePatternExactly) {
  const BulkCase &row = GetParam();
  ASSERT_EQ(write(session_, "DATA? " + std::to_string(row.total) + "\n"),
            ZT_OK);
  std::string got;
  if (row.first > 0) {
    const ReadOutcome head =
        read(session_, static_cast<std::uint32_t>(row.first));
    ASSERT_EQ(head.status, ZT_OK) << head;
    got = head.bytes;
  }
  const ReadOutcome rest =
      read(session_, static_cast<std::uint32_t>(row.total - row.first));
  EXPECT_EQ(rest.status, ZT_OK) << "status " << rest.status;
  EXPECT_EQ(rest.count, row.total - row.first);
  EXPECT_EQ(rest.reason, kSize);
  got += rest.bytes;
  EXPECT_TRUE(got == sim::patternBytes(sim::Pattern::kBinary, row.total))
      << "the bytes differ from the pattern";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, BulkReadTest,
    ::testing::Values(BulkCase{"one MiB in one read", 1 << 20, 0},
                      BulkCase{"one below the buffer", 4095, 0},
                      BulkCase{"exactly the buffer", 4096, 0},
                      BulkCase{"one above the buffer", 4097, 0},
                      BulkCase{"buffered head then direct", 300000, 10},
                      BulkCase{"a head that empties a chunk", 100000, 4096}));

// A terminated bulk read goes through the buffer byte by byte and still
// ends exactly after the terminator.
TEST_F(DevSessionTest, TerminatedBulkReadEndsAfterTheLineFeed) {
  constexpr std::size_t kTotal = 200000;
  ASSERT_EQ(write(session_, "DATA?T " + std::to_string(kTotal) + "\n"), ZT_OK);
  const ReadOutcome got =
      read(session_, kTotal + 100, kTransferTimeoutMs, kTerm, '\n');
  EXPECT_EQ(got.status, ZT_OK) << "status " << got.status;
  EXPECT_EQ(got.reason, kTermReason);
  EXPECT_TRUE(got.bytes ==
              sim::patternBytes(sim::Pattern::kText, kTotal) + "\n");
}

// Large terminated reads receive straight into the caller's buffer and keep
// what follows the terminator for the next read, however much that is: many
// lines that arrive together, long and short, come out one per read, whole
// and in order.
TEST_F(DevSessionTest, LargeTerminatedReadsKeepWhatFollowsForTheNextRead) {
  const std::vector<std::string> lines = {"a\n", std::string(20000, 'x') + "\n",
                                          "b\n", std::string(70000, 'y') + "\n",
                                          "c\n"};
  std::string all;
  for (const auto &line : lines) all += line;
  send(all);
  for (const auto &line : lines) {
    const ReadOutcome got =
        read(session_, 1 << 20, kTransferTimeoutMs, kTerm, '\n');
    ASSERT_EQ(got.status, ZT_OK) << got;
    EXPECT_EQ(got.reason, kTermReason);
    ASSERT_EQ(got.count, line.size());
    EXPECT_TRUE(got.bytes == line) << "line of " << line.size() << " bytes";
  }
}

}  // namespace
}  // namespace zt::testing
