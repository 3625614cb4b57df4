// The scripted instrument and its client, end to end over 127.0.0.1.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/process_census.h"
#include "tools/sim/client.h"
#include "tools/sim/instrument.h"
#include "tools/sim/pattern.h"
#include "tools/sim/unanswered_port.h"

namespace zt::sim {
namespace {

using namespace std::chrono_literals;

// Generous: these bound waits for things that do happen, so a slow
// sanitizer build never makes them fail.
constexpr Clock::duration kWait = 10s;

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { instrument_.start(); }

  // A control connection that has done its handshake.
  Client controlClient() {
    Client control(instrument_.controlPort());
    EXPECT_TRUE(control.send("\n").ok());
    EXPECT_EQ(control.readExactly(1).bytes, "\n");
    return control;
  }

  Instrument instrument_;
};

// --- The built-in command set.

struct CommandCase {
  const char *name;
  std::string sent;
  std::string reply;
  friend std::ostream &operator<<(std::ostream &out, const CommandCase &c) {
    return out << c.name;
  }
};

class SimCommandTest : public SimTest,
                       public ::testing::WithParamInterface<CommandCase> {};

// Each row is followed by *IDN?, so a row that must get no reply shows as
// the identity coming first, and a reply with extra bytes shows as well.
TEST_P(SimCommandTest, RepliesExactlyThenNothingMore) {
  const CommandCase &row = GetParam();
  Client client(instrument_.port());
  ASSERT_TRUE(client.send(row.sent + "*IDN?\n").ok());
  std::string expected = row.reply + std::string(kIdnReply);
  ReadResult got = client.readExactly(expected.size(), kWait);
  ASSERT_TRUE(got.ok()) << got;
  EXPECT_EQ(got.bytes, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Builtins, SimCommandTest,
    ::testing::Values(
        CommandCase{"Identity", "*IDN?\n", std::string(kIdnReply)},
        CommandCase{"IdentityWithCrLf", "*IDN?\r\n", std::string(kIdnReply)},
        CommandCase{"Echo", "ECHO hello world\n", "hello world\n"},
        CommandCase{"EchoOfNothing", "ECHO\n", "\n"},
        CommandCase{"EchoQuery", "ECHO? one two\n", "one two\n"},
        CommandCase{"DefiniteBlock", "CURV? 300\n",
                    "#3300" + patternBytes(Pattern::kBinary, 300) + "\n"},
        CommandCase{"EmptyDefiniteBlock", "CURV? 0\n", "#10\n"},
        CommandCase{"IndefiniteBlockEndsAtTheOnlyLineFeed", "CURV:INDEF? 5\n",
                    std::string("#0\x03\x11\x18\x1f\x26\n", 8)},
        CommandCase{"IndefiniteBlockWithOtherEndCarriesLineFeeds",
                    "CURV:INDEF? 3 255\n", std::string("#0\x03\n\x11\xff", 6)},
        CommandCase{"IndefiniteBlockWithBadEnd", "CURV:INDEF? 3 256\n", ""},
        CommandCase{"TextData", "DATA?T 30\n",
                    patternBytes(Pattern::kText, 30) + "\n"},
        CommandCase{"BinaryDataNoTerminator", "DATA? 3\n",
                    patternBytes(Pattern::kBinary, 3)},
        CommandCase{"ZeroBytesOfData", "DATA? 0\n", ""},
        CommandCase{"DataWithoutCount", "DATA?\n", ""},
        CommandCase{"DataWithBadCount", "DATA? 12x\n", ""},
        CommandCase{"UnknownCommand", "*RST\n", ""},
        CommandCase{"CaseMatters", "*idn?\n", ""},
        CommandCase{"NoticeWithoutControlConnection", "SRQ:RAISE\n", ""}),
    [](const auto &info) { return std::string(info.param.name); });

class SimDataTest : public SimTest,
                    public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SimDataTest, DataQueryReturnsThePattern) {
  const std::size_t count = GetParam();
  Client client(instrument_.port());
  ASSERT_TRUE(client.send("DATA? " + std::to_string(count) + "\n").ok());
  ReadResult got = client.readExactly(count, kWait);
  ASSERT_TRUE(got.ok()) << got;
  // Compared in one piece, so that a failure does not print megabytes.
  EXPECT_TRUE(got.bytes == patternBytes(Pattern::kBinary, count))
      << "the reply of " << count << " bytes differs from the pattern";
  EXPECT_EQ(client.query("*IDN?", kWait).bytes, kIdnReply);
}

// Around the run length of the pattern table, and several megabytes.
INSTANTIATE_TEST_SUITE_P(Sizes, SimDataTest,
                         ::testing::Values(1, 256, 257, kPatternRun - 1,
                                           kPatternRun, kPatternRun + 1,
                                           3 * kPatternRun + 7,
                                           8 * 1024 * 1024));

TEST(SimBlockTest, DefiniteHeaderCountsTheDigitsOfTheLength) {
  EXPECT_EQ(definiteBlockHeader(0), "#10");
  EXPECT_EQ(definiteBlockHeader(9), "#19");
  EXPECT_EQ(definiteBlockHeader(10), "#210");
  EXPECT_EQ(definiteBlockHeader(10000000), "#810000000");
}

TEST(SimUnansweredPortTest, AConnectToItDoesNotComplete) {
  UnansweredPort port;
  Fd probe(net::openStream(true));
  ASSERT_TRUE(probe);
  ASSERT_EQ(net::connectLoopback(probe.get(), port.port()), EINPROGRESS);
  // A refused or accepted connect would be writable at once; this one is
  // still trying when the short look ends.
  EXPECT_EQ(pollUntil(probe.get(), net::kWritable, Clock::now() + 300ms), 0);
}

TEST(SimPatternTest, RunsAreSlicesOfThePattern) {
  for (Pattern pattern : {Pattern::kBinary, Pattern::kText}) {
    std::string whole = patternBytes(pattern, 3 * kPatternRun);
    for (std::size_t from : {std::size_t{0}, std::size_t{25}, std::size_t{255},
                             std::size_t{256}, kPatternRun + 3}) {
      std::string_view run = patternRun(pattern, from, 2 * kPatternRun);
      ASSERT_EQ(run.size(), kPatternRun);
      EXPECT_TRUE(run == std::string_view(whole).substr(from, kPatternRun))
          << "pattern " << static_cast<int>(pattern) << " from " << from;
    }
  }
  EXPECT_EQ(patternByte(1), '\n');  // binary data carries line feeds
  EXPECT_EQ(patternBytes(Pattern::kText, 1000).find('\n'), std::string::npos);
}

TEST_F(SimTest, RepliesComeFromTheTableThenTheHandlerThenTheBuiltins) {
  instrument_.setReply("MEAS?", "1.5\n");
  instrument_.setReply("*IDN?", "overridden\n");
  instrument_.setLineHandler(
      [](std::string_view line) -> std::optional<std::string> {
        if (!line.starts_with("H")) return std::nullopt;
        return "handled " + std::string(line) + "\n";
      });
  Client client(instrument_.port());
  EXPECT_EQ(client.query("MEAS?", kWait).bytes, "1.5\n");
  EXPECT_EQ(client.query("*IDN?", kWait).bytes, "overridden\n");
  EXPECT_EQ(client.query("HELLO", kWait).bytes, "handled HELLO\n");
  EXPECT_EQ(client.query("ECHO still built in", kWait).bytes,
            "still built in\n");
}

// --- The control connection.

struct ControlQueryCase {
  const char *name;
  std::optional<std::string> reply;  // nullopt: the real control port
  friend std::ostream &operator<<(std::ostream &out,
                                  const ControlQueryCase &c) {
    return out << c.name;
  }
};

class SimControlQueryTest
    : public SimTest,
      public ::testing::WithParamInterface<ControlQueryCase> {};

TEST_P(SimControlQueryTest, AnswersAsToldAndNothingElse) {
  const ControlQueryCase &row = GetParam();
  if (row.reply) instrument_.setControlQueryReply(row.reply);
  std::string expected =
      row.reply.value_or(std::to_string(instrument_.controlPort()) + "\n") +
      std::string(kIdnReply);
  Client client(instrument_.port());
  ASSERT_TRUE(client.send(std::string(kDefaultControlQuery) + "*IDN?\n").ok());
  EXPECT_EQ(client.readExactly(expected.size(), kWait).bytes, expected);
  Recording seen = instrument_.snapshot();
  EXPECT_EQ(seen.controlQueries, 1);
  EXPECT_EQ(seen.lines, std::vector<std::string>{"*IDN?"});
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SimControlQueryTest,
    ::testing::Values(ControlQueryCase{"Port", std::nullopt},
                      ControlQueryCase{"Zero", "0\n"},
                      ControlQueryCase{"NotANumber", "abc\n"},
                      ControlQueryCase{"NoReply", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimTest, ControlQueryNeedsNoLineFeedAndMayArriveInPieces) {
  instrument_.setControlQuery("CTRL?");
  Client client(instrument_.port());
  ASSERT_TRUE(client.send("CT").ok());
  ASSERT_TRUE(instrument_.waitReceived(2, kWait));
  ASSERT_TRUE(client.send("RL?").ok());
  EXPECT_EQ(client.readUntil('\n', kWait).bytes,
            std::to_string(instrument_.controlPort()) + "\n");
  EXPECT_EQ(instrument_.snapshot().linesReceived, 0u);
}

TEST_F(SimTest, HandshakeThenNoticesFromDataCommandsAndFromTheTest) {
  Client data(instrument_.port());
  EXPECT_EQ(data.send(kDefaultControlQuery).count, kDefaultControlQuery.size());
  ASSERT_EQ(data.readUntil('\n', kWait).bytes,
            std::to_string(instrument_.controlPort()) + "\n");
  Client control = controlClient();

  ASSERT_TRUE(data.send(std::string(kRaiseSrqCommand) + "\n").ok());
  EXPECT_EQ(control.readExactly(kSrqNotice.size(), kWait).bytes, kSrqNotice);
  ASSERT_TRUE(data.send(std::string(kRaiseDclCommand) + "\n").ok());
  EXPECT_EQ(control.readExactly(kDclNotice.size(), kWait).bytes, kDclNotice);
  instrument_.sendControl("SRQDCL\n");
  EXPECT_EQ(control.readExactly(7, kWait).bytes, "SRQDCL\n");
}

// Two sessions, each with its own control connection: a notice raised on
// one data connection must not reach the other's control connection.
TEST_F(SimTest, NoticesGoToTheControlConnectionOfTheirDataConnection) {
  Client dataA(instrument_.port());
  ASSERT_TRUE(dataA.query("*CTRL?", kWait).ok());
  Client controlA = controlClient();
  Client dataB(instrument_.port());
  ASSERT_TRUE(dataB.query("*CTRL?", kWait).ok());
  Client controlB = controlClient();

  ASSERT_TRUE(dataB.send("SRQ:RAISE\n").ok());
  EXPECT_EQ(controlB.readExactly(3, kWait).bytes, "SRQ");
  ASSERT_TRUE(dataA.send("DCL:RAISE\n").ok());
  EXPECT_EQ(controlA.readExactly(4, kWait).bytes, "DCL\n");
}

TEST_F(SimTest, ControlOutputBeforeTheConnectionWaitsForItsHandshake) {
  instrument_.sendControl("SRQ");
  Client control(instrument_.controlPort());
  ASSERT_TRUE(control.send("\n").ok());
  EXPECT_EQ(control.readExactly(4, kWait).bytes, "\nSRQ");
}

struct HandshakeCase {
  const char *name;
  ControlHandshake handshake;
  std::string answer;  // everything the peer gets before the close
  friend std::ostream &operator<<(std::ostream &out, const HandshakeCase &c) {
    return out << c.name;
  }
};

class SimHandshakeTest : public SimTest,
                         public ::testing::WithParamInterface<HandshakeCase> {};

// The instrument closes the control connection after the handshake byte,
// so "answers nothing" is seen as a close with no bytes before it.
TEST_P(SimHandshakeTest, AnswersTheLineFeedAsTold) {
  const HandshakeCase &row = GetParam();
  instrument_.setControlHandshake(row.handshake);
  Client control(instrument_.controlPort());
  ASSERT_TRUE(control.send("\n").ok());
  ASSERT_TRUE(instrument_.waitFor(
      [](const Recording &seen) { return seen.controlHandshakes == 1; },
      kWait));
  instrument_.closeControl();
  ReadResult got = control.readUntilClosed(kWait);
  EXPECT_TRUE(got.ok()) << got;
  EXPECT_EQ(got.bytes, row.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SimHandshakeTest,
    ::testing::Values(HandshakeCase{"Echo", ControlHandshake::kEcho, "\n"},
                      HandshakeCase{"WrongByte", ControlHandshake::kWrongByte,
                                    std::string(1, kWrongHandshakeByte)},
                      HandshakeCase{"Close", ControlHandshake::kClose, ""},
                      HandshakeCase{"Silent", ControlHandshake::kSilent, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// --- Scripted output on the data connection.

TEST_F(SimTest, ScriptedOutputKeepsItsOrderAndWaitsForAConnection) {
  instrument_.sendRaw("first ");  // before any connection: held for it
  Client client(instrument_.port());
  instrument_.sendChunks({"a", "b", "c"}, 1ms);
  instrument_.sendRaw(" last");
  EXPECT_EQ(client.readExactly(14, kWait).bytes, "first abc last");
}

TEST_F(SimTest, ScriptedOutputGoesToTheNewestConnection) {
  Client older(instrument_.port());
  Client newer(instrument_.port());
  ASSERT_TRUE(instrument_.waitFor(
      [](const Recording &seen) { return seen.dataConnections == 2; }, kWait));
  instrument_.sendRaw("to newer");
  EXPECT_EQ(newer.readExactly(8, kWait).bytes, "to newer");
  EXPECT_EQ(older.query("ECHO nothing before me", kWait).bytes,
            "nothing before me\n");
}

struct EndCase {
  const char *name;
  bool reset;
  IoEnd end;
  int error;
  friend std::ostream &operator<<(std::ostream &out, const EndCase &c) {
    return out << c.name;
  }
};

class SimEndTest : public SimTest,
                   public ::testing::WithParamInterface<EndCase> {};

// What was sent before the close or reset arrives first; a reset then
// shows as ECONNRESET, a close as the end of the stream.
TEST_P(SimEndTest, EndsTheConnectionAfterWhatCameBefore) {
  const EndCase &row = GetParam();
  if (row.reset && zt::testing::underWine()) {
    GTEST_SKIP() << "wine: its socket poll takes the reset's pending error, "
                    "so a client under wine reads the end of the stream "
                    "instead of ECONNRESET (the reset itself goes out: a "
                    "Linux peer sees it)";
  }
  Client client(instrument_.port());
  instrument_.sendRaw("abc");
  ASSERT_EQ(client.readExactly(3, kWait).bytes, "abc");
  if (row.reset) {
    instrument_.resetData();
  } else {
    instrument_.closeData();
  }
  ReadResult got = client.readSome(kWait);
  EXPECT_EQ(got.end, row.end) << got;
  EXPECT_EQ(got.error, row.error) << got;
  EXPECT_TRUE(instrument_.waitFor(
      [](const Recording &seen) { return seen.openDataConnections == 0; },
      kWait));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SimEndTest,
    ::testing::Values(EndCase{"Close", false, IoEnd::kClosed, 0},
                      EndCase{"Reset", true, IoEnd::kError, ECONNRESET}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimTest, ReadsThatEndEarlyKeepWhatTheyGot) {
  Client client(instrument_.port());
  instrument_.sendRaw("xyz");
  instrument_.closeData();
  ReadResult got = client.readExactly(10, kWait);
  EXPECT_EQ(got.end, IoEnd::kClosed);
  EXPECT_EQ(got.bytes, "xyz");
}

TEST(SimStopReadingTest, PeerWritesBlockUntilReadingResumes) {
  Instrument instrument({.receiveBuffer = 4096});
  instrument.start();
  instrument.stopReading(true);
  Client client(instrument.port());
  // Far more than both socket buffers hold, so the send must stall.
  std::string big(32 * 1024 * 1024, 'x');
  CountResult stalled = client.send(big, 200ms);
  ASSERT_EQ(stalled.end, IoEnd::kTimeout) << stalled;
  ASSERT_LT(stalled.count, big.size());
  instrument.stopReading(false);
  // A bound against a hang only: through a 4 KiB receive buffer the rest
  // takes thousands of reads, which under wine with other suites running
  // in parallel can take longer than kWait.
  constexpr Clock::duration kBulkWait = 60s;
  CountResult rest =
      client.send(std::string_view(big).substr(stalled.count), kBulkWait);
  ASSERT_TRUE(rest.ok()) << rest;
  EXPECT_TRUE(instrument.waitReceived(big.size(), kBulkWait));
}

// --- Recording.

TEST_F(SimTest, RecordsEveryByteAndLineOfBothKinds) {
  Client data(instrument_.port());
  ASSERT_TRUE(data.send("hello\r\nwor").ok());
  ASSERT_TRUE(instrument_.waitReceived(10, kWait));
  EXPECT_EQ(instrument_.received(), "hello\r\nwor");
  ASSERT_TRUE(data.send("ld\n").ok());
  ASSERT_TRUE(instrument_.waitFor(
      [](const Recording &seen) { return seen.linesReceived == 2; }, kWait));

  Client control(instrument_.controlPort());
  ASSERT_TRUE(control.send("\nextra").ok());
  ASSERT_TRUE(instrument_.waitFor(
      [](const Recording &seen) { return seen.controlBytes == 6; }, kWait));

  Recording seen = instrument_.snapshot();
  EXPECT_EQ(seen.data, "hello\r\nworld\n");
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"hello\r", "world"}));
  EXPECT_EQ(seen.control, "\nextra");
  EXPECT_EQ(seen.dataConnections, 1);
  EXPECT_EQ(seen.controlConnections, 1);

  instrument_.clearReceived();
  seen = instrument_.snapshot();
  EXPECT_EQ(seen.data, "");
  EXPECT_EQ(seen.dataBytes, 13u);  // counters keep counting
}

TEST(SimRecordingTest, CountsWithoutKeepingWhenRecordingIsOff) {
  Instrument instrument({.record = false});
  instrument.start();
  Client client(instrument.port());
  EXPECT_EQ(client.query("*IDN?", kWait).bytes, kIdnReply);
  Recording seen = instrument.snapshot();
  EXPECT_EQ(seen.dataBytes, 6u);
  EXPECT_EQ(seen.linesReceived, 1u);
  EXPECT_TRUE(seen.data.empty());
  EXPECT_TRUE(seen.lines.empty());
}

TEST_F(SimTest, OverlongLinesAreCutAndTheNextLineStillWorks) {
  Client client(instrument_.port());
  std::string longLine(200 * 1024, 'L');
  ASSERT_TRUE(client.send(longLine + "\n").ok());
  EXPECT_EQ(client.query("*IDN?", kWait).bytes, kIdnReply);
  Recording seen = instrument_.snapshot();
  ASSERT_EQ(seen.lines.size(), 2u);
  EXPECT_EQ(seen.lines[0].size(), 64u * 1024);
  EXPECT_EQ(seen.lines[1], "*IDN?");
}

// --- Stopping.

// Connections of every kind stay open, one in the middle of a reply that
// its peer does not read; stop() must still return and close them all.
TEST(SimStopTest, StopClosesEverythingWhilePeersHoldOn) {
  Instrument instrument;
  instrument.start();
  Client busy(instrument.port());
  ASSERT_TRUE(busy.send("DATA? 1000000000\n").ok());
  ASSERT_TRUE(instrument.waitFor(
      [](const Recording &seen) { return seen.linesReceived == 1; }, kWait));
  Client paused(instrument.port());
  ASSERT_TRUE(instrument.waitFor(
      [](const Recording &seen) { return seen.dataConnections == 2; }, kWait));
  instrument.sendChunks({"a", "b"}, 1h);  // a pause that stop() must cut
  ASSERT_EQ(paused.readExactly(1, kWait).bytes, "a");
  Client control(instrument.controlPort());
  ASSERT_TRUE(control.send("\n").ok());
  ASSERT_EQ(control.readExactly(1, kWait).bytes, "\n");

  instrument.stop();

  Recording seen = instrument.snapshot();
  EXPECT_EQ(seen.openDataConnections, 0);
  EXPECT_EQ(seen.openControlConnections, 0);
  EXPECT_TRUE(paused.readUntilClosed(kWait).ok());
  EXPECT_TRUE(control.readUntilClosed(kWait).ok());
  EXPECT_THROW(Client{instrument.port()}, std::system_error);
  instrument.stop();  // a second stop is harmless
}

}  // namespace
}  // namespace zt::sim
