// Commander sessions through the loaded module, with a plain client as the
// peer: accept on demand, the session termination character on both
// directions, clients that go away, the commands a commander answers, and a
// blocked read woken by close.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#ifndef _WIN32
#include "tests/session/descriptor_limit.h"
#endif
#include "tests/session/tcp_probe.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/process_census.h"
#include "tools/sim/client.h"

namespace zt::testing {
namespace {

constexpr std::uint8_t kUntouched = 0xEE;

// The value of command 0x40000 that enables c as termination character.
constexpr std::uint32_t enableValue(char c) {
  return ZT_TERM_CHAR_ENABLE |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(c)) << 16);
}

std::string printable(const std::string &bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

// A commander session listening on a free port.
class CmdrTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    port_ = unusedLoopbackPort();
    session_ = openCommander(port_);
    ASSERT_NE(session_, nullptr);
  }

  // Command 0x40000 with attribute and value; its status.
  std::int32_t setAttribute(std::uint32_t attribute, std::uint32_t value) {
    std::uint32_t words[2] = {attribute, value};
    return module().docmd(session_, 0, ZT_CMD_SET_ATTRIBUTE, 0, words);
  }
  void enableTermChar(char c) {
    ASSERT_EQ(setAttribute(ZT_ATTR_TERM_CHAR, enableValue(c)), ZT_OK);
  }
  void disableTermChar() {
    ASSERT_EQ(setAttribute(ZT_ATTR_TERM_CHAR, ZT_TERM_CHAR_DISABLE), ZT_OK);
  }

  // A client that the session has accepted: it sends one byte, which a
  // read takes.
  sim::Client acceptedClient() {
    sim::Client client(port_);
    EXPECT_TRUE(client.send("!").ok());
    const ReadOutcome got = read(session_, 1);
    EXPECT_EQ(got.status, ZT_OK);
    EXPECT_EQ(got.bytes, "!");
    return client;
  }

  std::uint16_t port_ = 0;
  void *session_ = nullptr;
};

// ---- reads: one table of inputs and the reads that take them apart

struct ReadStep {
  std::uint32_t size;
  std::uint32_t flags;
  char termByte;
  std::string bytes;  // delivered
  std::uint32_t reason;
};

struct ReadCase {
  const char *name;
  std::optional<char> termChar;
  std::vector<std::string> chunks;  // what the client sends, one send each
  std::vector<ReadStep> reads;      // each returns 0
};

std::ostream &operator<<(std::ostream &out, const ReadCase &c) {
  out << c.name << ": termination character ";
  if (c.termChar) {
    out << "'" << printable(std::string(1, *c.termChar)) << "'";
  } else {
    out << "off";
  }
  out << ", input";
  for (const std::string &chunk : c.chunks)
    out << " \"" << printable(chunk) << '"';
  for (const ReadStep &r : c.reads) {
    out << "; read " << r.size;
    if (r.flags & ZT_READ_FLAG_TERM_BYTE) {
      out << " until '" << printable(std::string(1, r.termByte)) << "'";
    }
    out << " -> \"" << printable(r.bytes) << "\" reason " << r.reason;
  }
  return out;
}

class CmdrReadTable : public CmdrTest,
                      public ::testing::WithParamInterface<ReadCase> {};

TEST_P(CmdrReadTable, DeliversMessagesWithTheirReason) {
  const ReadCase &c = GetParam();
  if (c.termChar) enableTermChar(*c.termChar);
  sim::Client client(port_);
  for (const std::string &chunk : c.chunks)
    ASSERT_TRUE(client.send(chunk).ok());

  for (std::size_t i = 0; i < c.reads.size(); ++i) {
    const ReadStep &step = c.reads[i];
    std::vector<std::uint8_t> buffer(step.size + 1, kUntouched);
    std::uint32_t count = 99;
    std::uint32_t reason = 99;
    ASSERT_EQ(module().read(session_, step.flags, kTransferTimeoutMs,
                            static_cast<std::uint8_t>(step.termByte),
                            buffer.data(), step.size, &count, &reason),
              ZT_OK)
        << "read " << i;
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + count), step.bytes)
        << "read " << i;
    EXPECT_EQ(count, step.bytes.size()) << "read " << i;
    EXPECT_EQ(reason, step.reason) << "read " << i;
    if (reason & ZT_REASON_TERM_CHAR) {
      // The termination character is replaced by a zero byte.
      EXPECT_EQ(buffer[count], 0) << "read " << i;
    } else {
      EXPECT_EQ(buffer[step.size], kUntouched) << "read " << i;
    }
  }
}

constexpr std::uint32_t kByte = ZT_READ_FLAG_TERM_BYTE;

INSTANTIATE_TEST_SUITE_P(
    Inputs, CmdrReadTable,
    ::testing::Values(
        ReadCase{"leading and repeated termination characters are dropped",
                 '\n',
                 {"\n\nXYZ\n"},
                 {{10, 0, 0, "XYZ", ZT_REASON_TERM_CHAR}}},
        ReadCase{"what follows the message stays buffered",
                 '\n',
                 {"AB\n\n\nCD"},
                 {{10, 0, 0, "AB", ZT_REASON_TERM_CHAR},
                  {2, 0, 0, "CD", ZT_REASON_SIZE}}},
        ReadCase{"size reached before the termination character",
                 '\n',
                 {"KLMNO\n"},
                 {{3, 0, 0, "KLM", ZT_REASON_SIZE},
                  {10, 0, 0, "NO", ZT_REASON_TERM_CHAR}}},
        ReadCase{"termination byte without termination character",
                 std::nullopt,
                 {"X;Y"},
                 {{10, kByte, ';', "X;", ZT_REASON_TERM_BYTE},
                  {1, 0, 0, "Y", ZT_REASON_SIZE}}},
        ReadCase{"termination byte before the termination character",
                 '\n',
                 {"A;B\n"},
                 {{10, kByte, ';', "A;", ZT_REASON_TERM_BYTE},
                  {10, 0, 0, "B", ZT_REASON_TERM_CHAR}}},
        ReadCase{"termination byte equal to the termination character",
                 '\n',
                 {"AB\n"},
                 {{10, kByte, '\n', "AB", ZT_REASON_TERM_CHAR}}},
        ReadCase{"termination byte as the last byte that fits",
                 std::nullopt,
                 {"ABC;D"},
                 {{4, kByte, ';', "ABC;", ZT_REASON_TERM_BYTE | ZT_REASON_SIZE},
                  {1, 0, 0, "D", ZT_REASON_SIZE}}},
        ReadCase{"another termination character: line feed is data",
                 '#',
                 {"A\nB#"},
                 {{10, 0, 0, "A\nB", ZT_REASON_TERM_CHAR}}},
        ReadCase{"zero byte as termination character",
                 '\0',
                 {std::string("AB\0CD", 5)},
                 {{10, 0, 0, "AB", ZT_REASON_TERM_CHAR},
                  {2, 0, 0, "CD", ZT_REASON_SIZE}}},
        ReadCase{"empty messages in a later chunk are forgotten",
                 '\n',
                 {"AB\n", "\n\nCD\n"},
                 {{10, 0, 0, "AB", ZT_REASON_TERM_CHAR},
                  {10, 0, 0, "CD", ZT_REASON_TERM_CHAR}}},
        ReadCase{"no termination: copied in pieces of the size",
                 std::nullopt,
                 {"HELLOWORLD"},
                 {{5, 0, 0, "HELLO", ZT_REASON_SIZE},
                  {5, 0, 0, "WORLD", ZT_REASON_SIZE}}},
        ReadCase{"without the flag the termination byte is data",
                 std::nullopt,
                 {"X;Y"},
                 {{3, 0, ';', "X;Y", ZT_REASON_SIZE}}}),
    [](const ::testing::TestParamInfo<ReadCase> &info) {
      return "Case" + std::to_string(info.index);
    });

// ---- clients that come and go

TEST_F(CmdrTest, ClientLeavingWithoutSendingIsReplacedWithinTheRead) {
  clearLogs();
  auto pending =
      std::async(std::launch::async, [&] { return read(session_, 2); });
  sim::Client leaving(port_);
  // Half-closed: the client says it is done, and sees when the session has
  // dropped it, so that the next client is not left in the backlog.
  ASSERT_TRUE(sim::net::shutdownSend(leaving.fd()));
  const sim::ReadResult dropped = leaving.readUntilClosed();
  ASSERT_TRUE(dropped.ok()) << dropped;
  EXPECT_EQ(dropped.bytes, "");

  sim::Client next(port_);
  ASSERT_TRUE(next.send("OK").ok());
  ASSERT_EQ(pending.wait_for(kEventualWait), std::future_status::ready);
  const ReadOutcome got = pending.get();
  EXPECT_EQ(got.status, ZT_OK) << got;
  EXPECT_EQ(got.bytes, "OK");
  EXPECT_EQ(got.reason, ZT_REASON_SIZE);
  EXPECT_TRUE(logs().empty()) << "a replaced client is not reported";
}

TEST_F(CmdrTest, ClientLostAfterPartOfAMessageFailsTheReadWithTheCount) {
  {
    sim::Client client(port_);
    ASSERT_TRUE(client.send("KLM").ok());
    client.close();
  }
  const ReadOutcome lost = read(session_, 10);
  EXPECT_EQ(lost.status, ZT_NO_CONNECTION) << lost;
  EXPECT_EQ(lost.count, 3u);
  EXPECT_EQ(lost.bytes, "KLM");
  EXPECT_EQ(lost.reason, 0u);

  // The next read accepts a new client.
  sim::Client next(port_);
  ASSERT_TRUE(next.send("NEW").ok());
  const ReadOutcome got = read(session_, 3);
  EXPECT_EQ(got.status, ZT_OK) << got;
  EXPECT_EQ(got.bytes, "NEW");
}

TEST_F(CmdrTest, BytesOfADroppedClientNeverReachTheNext) {
  enableTermChar('\n');
  sim::Client first(port_);
  ASSERT_TRUE(first.send("AB\nLEFT").ok());
  const ReadOutcome message = read(session_, 10);
  ASSERT_EQ(message.status, ZT_OK) << message;
  ASSERT_EQ(message.bytes, "AB");
  // "LEFT" is buffered now. The client aborts; the session learns it from
  // a write and drops the client.
  first.reset();
  EXPECT_TRUE(holdsWithin([&] { return write(session_, "X") != ZT_OK; },
                          kEventualWait));
  // From then on writes find no client and tell why the last one went.
  std::uint32_t count = 99;
  EXPECT_EQ(write(session_, "X", kTransferTimeoutMs, &count), ZT_NO_CONNECTION);
  EXPECT_EQ(count, 0u);

  sim::Client second(port_);
  ASSERT_TRUE(second.send("NEW\n").ok());
  const ReadOutcome got = read(session_, 10);
  EXPECT_EQ(got.status, ZT_OK) << got;
  EXPECT_EQ(got.bytes, "NEW");
  EXPECT_EQ(got.reason, ZT_REASON_TERM_CHAR);
}

TEST_F(CmdrTest, ReadWithDeadlineAndNoClientTimesOut) {
  const ReadOutcome got = read(session_, 10, 50);
  EXPECT_EQ(got.status, ZT_TIMEOUT) << got;
  EXPECT_EQ(got.count, 0u);
  EXPECT_EQ(got.reason, 0u);
  // The session still accepts afterwards.
  sim::Client client(port_);
  ASSERT_TRUE(client.send("Z").ok());
  EXPECT_EQ(read(session_, 1).bytes, "Z");
}

TEST_F(CmdrTest, ReadOfSizeZeroAcceptsNoClient) {
  sim::Client client(port_);
  ASSERT_TRUE(client.send("X").ok());
  const ReadOutcome none = read(session_, 0);
  EXPECT_EQ(none.status, ZT_OK);
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.reason, ZT_REASON_SIZE);
  // Not accepted: a write still finds no client.
  EXPECT_EQ(write(session_, "Z"), ZT_IO_ERROR);
  const ReadOutcome got = read(session_, 1);
  EXPECT_EQ(got.status, ZT_OK) << got;
  EXPECT_EQ(got.bytes, "X");
}

TEST_F(CmdrTest, FailedAcceptLeavesTheSessionWithoutClient) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX only: a process descriptor limit (RLIMIT_NOFILE) "
                  "that makes accept fail; Windows has none to lower";
#else
#ifdef ZT_TEST_UNDER_UBSAN
  GTEST_SKIP() << "the undefined-behaviour checks need descriptors of their "
                  "own to inspect memory";
#endif
  sim::Client client(port_);
  ASSERT_TRUE(client.send("A").ok());
  ReadOutcome failed;
  {
    DescriptorsExhausted exhausted;
    failed = read(session_, 1);
  }
  EXPECT_NE(failed.status, ZT_OK) << failed;
  EXPECT_EQ(failed.count, 0u);
  // Nothing of the failure stays with the session: the next read accepts
  // the client that is still waiting.
  const ReadOutcome got = read(session_, 1);
  EXPECT_EQ(got.status, ZT_OK) << got;
  EXPECT_EQ(got.bytes, "A");
#endif
}

// ---- writes

TEST_F(CmdrTest, WriteWithoutClientFailsAndAcceptsNone) {
  sim::Client waiting(port_);  // connected, but no read has accepted it
  std::uint32_t count = 99;
  EXPECT_EQ(write(session_, "PQR", kTransferTimeoutMs, &count), ZT_IO_ERROR);
  EXPECT_EQ(count, 0u);
  ASSERT_TRUE(waiting.send("Y").ok());
  EXPECT_EQ(read(session_, 1).bytes, "Y");
  // The client accepted by that read never got the refused bytes.
  ASSERT_EQ(write(session_, "|"), ZT_OK);
  EXPECT_EQ(waiting.readExactly(1).bytes, "|");
}

struct WriteCase {
  const char *name;
  std::optional<char> termChar;
  std::string data;
  std::uint32_t count;
  std::string wire;  // what the client receives, in one piece
};

std::ostream &operator<<(std::ostream &out, const WriteCase &c) {
  out << c.name << ": termination character ";
  if (c.termChar) {
    out << "'" << printable(std::string(1, *c.termChar)) << "'";
  } else {
    out << "off";
  }
  return out << ", write \"" << printable(c.data) << "\" -> count " << c.count
             << ", wire \"" << printable(c.wire) << '"';
}

class CmdrWriteTable : public CmdrTest,
                       public ::testing::WithParamInterface<WriteCase> {};

TEST_P(CmdrWriteTable, SendsDataAndTerminationCharacter) {
  const WriteCase &c = GetParam();
  sim::Client client = acceptedClient();
  if (c.termChar) enableTermChar(*c.termChar);
  // Counted from a quiet connection: no acknowledgement of the client's
  // byte is still on its way.
  ASSERT_TRUE(holdsWithin([&] { return allSentAcknowledged(client.fd()); },
                          kEventualWait));
  const std::int64_t segmentsBefore = segmentsReceived(client.fd());
  std::uint32_t count = 99;
  ASSERT_EQ(write(session_, c.data, kTransferTimeoutMs, &count), ZT_OK);
  EXPECT_EQ(count, c.count);
  if (!c.wire.empty()) {
    const sim::ReadResult got = client.readExactly(c.wire.size());
    EXPECT_EQ(got.bytes, c.wire) << got;
    // One segment: the termination character travels with the last data
    // bytes instead of waiting behind them for an acknowledgement (where
    // the system counts segments).
    if (kSegmentsCounted) {
      EXPECT_EQ(segmentsReceived(client.fd()) - segmentsBefore, 1);
    }
  }
  // A plain sentinel shows that nothing else was sent.
  disableTermChar();
  ASSERT_EQ(write(session_, "|"), ZT_OK);
  EXPECT_EQ(client.readExactly(1).bytes, "|");
}

INSTANTIATE_TEST_SUITE_P(
    Writes, CmdrWriteTable,
    ::testing::Values(
        WriteCase{"character appended", '\n', "PQR", 3, "PQR\n"},
        WriteCase{"data already ends with it", '\n', "PQR\n", 4, "PQR\n"},
        WriteCase{"only the last byte counts", '\n', "P\nQ", 3, "P\nQ\n"},
        WriteCase{"another character", ';', "PQR", 3, "PQR;"},
        WriteCase{"zero byte as character", '\0', "PQR", 3,
                  std::string("PQR\0", 4)},
        WriteCase{"termination off", std::nullopt, "PQR", 3, "PQR"},
        WriteCase{"nothing to write sends nothing", '\n', "", 0, ""}),
    [](const ::testing::TestParamInfo<WriteCase> &info) {
      return "Case" + std::to_string(info.index);
    });

// ---- command 0x40000: what each form does to the termination character

struct AttributeCase {
  const char *name;
  std::optional<char> before;  // the setting the command meets
  std::uint32_t attribute;
  std::uint32_t value;
  std::optional<char> after;  // the setting it leaves
};

std::ostream &operator<<(std::ostream &out, const AttributeCase &c) {
  auto setting = [&](const std::optional<char> &s) {
    return s ? "'" + printable(std::string(1, *s)) + "'" : std::string("off");
  };
  return out << c.name << ": " << setting(c.before) << ", attribute "
             << c.attribute << " value 0x" << std::hex << c.value << std::dec
             << " -> " << setting(c.after);
}

class CmdrAttributeTable : public CmdrTest,
                           public ::testing::WithParamInterface<AttributeCase> {
};

TEST_P(CmdrAttributeTable, ChangesTheTerminationCharacterOrNothing) {
  const AttributeCase &c = GetParam();
  sim::Client client = acceptedClient();
  if (c.before) enableTermChar(*c.before);
  EXPECT_EQ(setAttribute(c.attribute, c.value), ZT_OK);
  // The setting shows in what a write sends: "PQR" and, when a character
  // is enabled, that character; a sentinel "." follows.
  ASSERT_EQ(write(session_, "PQR"), ZT_OK);
  disableTermChar();
  ASSERT_EQ(write(session_, "."), ZT_OK);
  const std::string expected =
      "PQR" + (c.after ? std::string(1, *c.after) : std::string()) + ".";
  EXPECT_EQ(client.readExactly(expected.size()).bytes, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CmdrAttributeTable,
    ::testing::Values(
        AttributeCase{"enable line feed", std::nullopt, ZT_ATTR_TERM_CHAR,
                      enableValue('\n'), '\n'},
        AttributeCase{"enable replaces the character", '\n', ZT_ATTR_TERM_CHAR,
                      enableValue(';'), ';'},
        AttributeCase{"enable tests the bit, not the whole value", std::nullopt,
                      ZT_ATTR_TERM_CHAR,
                      ZT_TERM_CHAR_DISABLE | enableValue(';'), ';'},
        AttributeCase{"bit 0x100 alone enables the zero byte", std::nullopt,
                      ZT_ATTR_TERM_CHAR, ZT_TERM_CHAR_ENABLE, '\0'},
        AttributeCase{"0x200 disables", '\n', ZT_ATTR_TERM_CHAR,
                      ZT_TERM_CHAR_DISABLE, std::nullopt},
        AttributeCase{"0x200 with a character changes nothing (on)", '\n',
                      ZT_ATTR_TERM_CHAR, ZT_TERM_CHAR_DISABLE | (10u << 16),
                      '\n'},
        AttributeCase{"0x200 with a character changes nothing (off)",
                      std::nullopt, ZT_ATTR_TERM_CHAR,
                      ZT_TERM_CHAR_DISABLE | (10u << 16), std::nullopt},
        AttributeCase{"value 0 changes nothing", '\n', ZT_ATTR_TERM_CHAR, 0,
                      '\n'},
        AttributeCase{"another attribute does not disable", '\n', 11,
                      ZT_TERM_CHAR_DISABLE, '\n'},
        AttributeCase{"another attribute does not enable", std::nullopt, 9,
                      enableValue('\n'), std::nullopt}),
    [](const ::testing::TestParamInfo<AttributeCase> &info) {
      return "Case" + std::to_string(info.index);
    });

// ---- the commands a commander answers

struct CommandCase {
  const char *name;
  std::uint32_t command;
  std::int32_t size;
  std::int32_t status;
  std::vector<std::uint8_t> data;  // the 8-byte value area afterwards
};

std::ostream &operator<<(std::ostream &out, const CommandCase &c) {
  return out << c.name << ": command 0x" << std::hex << c.command << std::dec
             << " size " << c.size << " -> status " << c.status;
}

class CmdrCommandTable : public CmdrTest,
                         public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CmdrCommandTable, AnswersWithStatusAndValue) {
  const CommandCase &c = GetParam();
  clearLogs();
  std::vector<std::uint8_t> area(8, kUntouched);
  EXPECT_EQ(module().docmd(session_, 0, c.command, c.size, area.data()),
            c.status);
  EXPECT_EQ(area, c.data);
  EXPECT_TRUE(logs().empty()) << "none of these is reported";
}

constexpr std::uint8_t U = kUntouched;

INSTANTIATE_TEST_SUITE_P(
    Commands, CmdrCommandTable,
    ::testing::Values(
        CommandCase{"session kind", 7, 4, ZT_OK, {3, 0, 0, 0, U, U, U, U}},
        CommandCase{"device command 0",
                    0,
                    4,
                    ZT_NOT_SUPPORTED,
                    {U, U, U, U, U, U, U, U}},
        CommandCase{"device command 1",
                    1,
                    4,
                    ZT_NOT_SUPPORTED,
                    {U, U, U, U, U, U, U, U}},
        CommandCase{"device command 3",
                    3,
                    4,
                    ZT_NOT_SUPPORTED,
                    {U, U, U, U, U, U, U, U}},
        CommandCase{
            "addresses", 8, 8, ZT_NOT_SUPPORTED, {U, U, U, U, U, U, U, U}},
        CommandCase{"device command 10",
                    10,
                    4,
                    ZT_NOT_SUPPORTED,
                    {U, U, U, U, U, U, U, U}},
        CommandCase{"device command 11",
                    11,
                    4,
                    ZT_NOT_SUPPORTED,
                    {U, U, U, U, U, U, U, U}},
        CommandCase{"resource command 14",
                    14,
                    4,
                    ZT_NOT_SUPPORTED,
                    {U, U, U, U, U, U, U, U}},
        CommandCase{"interface type", 6, 4, ZT_OK, {11, 0, 0, 0, U, U, U, U}},
        CommandCase{"peer address",
                    ZT_CMD_PEER_ADDRESS,
                    4,
                    ZT_OK,
                    {0, 0, 0, 0, U, U, U, U}},
        CommandCase{"peer address, area too small",
                    ZT_CMD_PEER_ADDRESS,
                    3,
                    ZT_BAD_PARAMETER,
                    {U, U, U, U, U, U, U, U}},
        CommandCase{"peer host name, no room",
                    ZT_CMD_PEER_HOST_NAME,
                    0,
                    ZT_BAD_PARAMETER,
                    {U, U, U, U, U, U, U, U}},
        CommandCase{"peer host name, room for the NUL",
                    ZT_CMD_PEER_HOST_NAME,
                    1,
                    ZT_OK,
                    {0, U, U, U, U, U, U, U}}),
    [](const ::testing::TestParamInfo<CommandCase> &info) {
      return "Case" + std::to_string(info.index);
    });

// ---- close from another thread

TEST_F(CmdrTest, CloseWakesAReadWaitingForAClient) {
  std::atomic<int> readerTid{0};
  auto pending = std::async(std::launch::async, [&] {
    readerTid = currentThreadId();
    return read(session_, 10, 0);  // no deadline: waits for a client
  });
  // Best effort: close once the reader sleeps, normally inside the read.
  holdsWithin(
      [&] {
        const int tid = readerTid.load();
        return tid != 0 && threadSleeps(tid);
      },
      kEventualWait);
  EXPECT_EQ(close(session_), ZT_OK);
  ASSERT_EQ(pending.wait_for(kEventualWait), std::future_status::ready)
      << "close did not wake the read";
  const ReadOutcome got = pending.get();
  EXPECT_NE(got.status, ZT_OK) << got;
  EXPECT_EQ(got.count, 0u);
  session_ = nullptr;
}

}  // namespace
}  // namespace zt::testing
