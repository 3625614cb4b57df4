// The ztsock tool end to end: each subcommand runs as a child process of
// the test against the scripted instrument on 127.0.0.1, and what it prints
// and its exit status are checked.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tools/sim/client.h"
#include "tools/sim/command_set.h"
#include "tools/sim/fd.h"
#include "tools/sim/instrument.h"
#include "tools/sim/loopback.h"
#include "tools/sim/pattern.h"
#include "tools/sim/unanswered_port.h"
#include "ztsock_test_child_process.h"
#include "ztsock_test_json.h"

namespace zt::test {
namespace {

using namespace std::chrono_literals;

const std::string kTool = ZTSOCK_TOOL_PATH;
const std::string kModule = ZT_MODULE_PATH;
// Bounds for things that do happen; generous for sanitizer builds on a
// loaded machine.
constexpr auto kStartWait = 30s;
constexpr auto kRunWait = 60s;

const std::map<std::string, std::string> kModuleEnv = {
    {"ZTSOCK_MODULE", kModule}};

ChildExit ztsock(const std::vector<std::string> &args,
                 const std::string &input = "") {
  return runChild(kTool, args, input, kModuleEnv, kRunWait);
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// A port that nobody listens on (bound and released at once).
std::uint16_t unusedPort() {
  sim::Fd s = sim::listenLoopback(0);
  return sim::localPort(s.get());
}

// The number after marker in text, up to the first non-digit.
std::optional<std::uint16_t> numberAfter(const std::string &text,
                                         const std::string &marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + marker.size();
  std::size_t to = from;
  while (to < text.size() && std::isdigit(static_cast<unsigned char>(text[to])))
    ++to;
  if (to == from) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoul(text.substr(from, to - from)));
}

// Waits until the child has printed a whole line that contains marker.
bool printedLine(ChildProcess &child, const std::string &marker) {
  return child.waitForOutput(
      [&](const std::string &out) {
        const std::size_t at = out.find(marker);
        return at != std::string::npos &&
               out.find('\n', at) != std::string::npos;
      },
      kStartWait);
}

// ---------------------------------------------------------------- demo, info

TEST(ZtsockDemo, EveryStepIsOkAndTheExitStatusIsZero) {
  const ChildExit e = ztsock({"demo"});
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_FALSE(contains(e.out, "[FAIL]")) << e;
  EXPECT_FALSE(contains(e.out, "[skip]")) << e;
  EXPECT_TRUE(contains(e.out, "demo: all ")) << e;
  // The steps the demo is there to show, each with its status.
  for (const char *step :
       {"with control connection", "reason 0x2 (term byte)",
        "peer address (docmd 0x60003): 127.0.0.1", "(docmd 0x60004)",
        "keep-alive set on, read back on", "no-delay set off, read back off",
        "handler called", "serving went on after the device clear",
        "status 15 (ZT_TIMEOUT)", "primary -2", "reason 0x4 (term char)",
        "\\n appended", "close the commander session ... status 0 (ZT_OK)"}) {
    EXPECT_TRUE(contains(e.out, step)) << "missing: " << step << "\n" << e;
  }
}

TEST(ZtsockInfo, ShowsTheDriverNameInterfaceTypeAndEverySlot) {
  const ChildExit e = ztsock({"info"});
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_TRUE(contains(e.out, "driver name     ztsocket32\n")) << e;
  EXPECT_TRUE(contains(e.out, "interface type  11\n")) << e;
  EXPECT_TRUE(contains(e.out, "module          " + kModule + "\n")) << e;
  const auto count = [&](const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = e.out.find(part); at != std::string::npos;
         at = e.out.find(part, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count(" entry\n"), 7u) << e;
  EXPECT_EQ(count(" null\n"), 2u) << e;
  EXPECT_EQ(count("stub, answers status 8 (ZT_NOT_SUPPORTED)"), 5u) << e;
  EXPECT_FALSE(contains(e.out, "unexpected")) << e;
}

TEST(ZtsockInfo, FindsTheModuleBuiltBesideItWithoutBeingTold) {
  // An empty value removes ZTSOCK_MODULE from the child's environment.
  const ChildExit e =
      runChild(kTool, {"info"}, "", {{"ZTSOCK_MODULE", ""}}, kRunWait);
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_TRUE(contains(e.out, "ztsocket32")) << e;
}

TEST(ZtsockInfo, AModuleThatCannotBeLoadedIsAFailureNotAUsageError) {
  const ChildExit e = ztsock({"info", "--module", "/nonexistent/ztsock32.so"});
  ASSERT_TRUE(e.exited) << e;
  EXPECT_EQ(e.code, 1) << e;
  EXPECT_TRUE(contains(e.err, "error: cannot load module")) << e;
}

// ---------------------------------------------------------- query and shell

class ZtsockWithInstrument : public ::testing::Test {
 protected:
  void SetUp() override {
    instrument_.setReply("MEAS?", "1.5;2.5;");
    instrument_.setReply("CRLF?", "a b\r\n");
    instrument_.start();
  }
  std::string hostPort() const {
    return "127.0.0.1:" + std::to_string(instrument_.port());
  }
  // Whether the instrument got these lines, in this order and no others.
  bool receivedLines(const std::vector<std::string> &lines) {
    instrument_.waitFor(
        [&](const sim::Recording &r) { return r.lines.size() >= lines.size(); },
        kStartWait);
    return instrument_.snapshot().lines == lines;
  }

  sim::Instrument instrument_;
};

struct QueryCase {
  const char *name;
  std::vector<std::string> args;   // after the resource
  std::string out;                 // exactly what stdout must hold
  std::vector<std::string> lines;  // what the instrument must have got
  friend std::ostream &operator<<(std::ostream &os, const QueryCase &c) {
    return os << c.name;
  }
};

class ZtsockQuery : public ZtsockWithInstrument,
                    public ::testing::WithParamInterface<QueryCase> {};

TEST_P(ZtsockQuery, PrintsTheRepliesAndSendsTheTexts) {
  const QueryCase &c = GetParam();
  std::vector<std::string> args = {"query", hostPort()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ChildExit e = ztsock(args);
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_EQ(e.out, c.out) << e;
  EXPECT_TRUE(receivedLines(c.lines))
      << ::testing::PrintToString(instrument_.snapshot().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ZtsockQuery,
    ::testing::Values(
        QueryCase{
            "Identity", {"*IDN?"}, std::string(sim::kIdnReply), {"*IDN?"}},
        QueryCase{"EachQueryGetsItsReply",
                  {"ECHO? one", "ECHO? two"},
                  "one\ntwo\n",
                  {"ECHO? one", "ECHO? two"}},
        // Only texts whose first word ends in ? are queries: the reply to
        // the plain command is never read, so the next reply is not one behind.
        QueryCase{"CommandsAreWrittenQueriesRead",
                  {"*RST", "SYST:BEEP", "*IDN?", "ECHO? (@101) x"},
                  std::string(sim::kIdnReply) + "(@101) x\n",
                  {"*RST", "SYST:BEEP", "*IDN?", "ECHO? (@101) x"}},
        QueryCase{
            "EscapesAreDecoded", {"ECHO? a\\tb"}, "a\tb\n", {"ECHO? a\tb"}},
        QueryCase{"NoNewlineSendsTheTextAsGiven",
                  {"--no-newline", "ECHO? x\\r\\n"},
                  "x\n",
                  {"ECHO? x\r"}},
        QueryCase{"WriteTermCrLf",
                  {"--write-term", "crlf", "ECHO? x"},
                  "x\n",
                  {"ECHO? x\r"}},
        // The reply's terminator is taken off and a line feed put in its
        // place, so that each reply is one line.
        QueryCase{"OtherTermCharacterEndsTheReply",
                  {"--term", ";", "MEAS?"},
                  "1.5\n",
                  {"MEAS?"}},
        QueryCase{
            "TermByteAsNumber", {"--term", "59", "MEAS?"}, "1.5\n", {"MEAS?"}},
        QueryCase{"TermCrLfStripsBoth",
                  {"--term", "crlf", "CRLF?"},
                  "a b\n",
                  {"CRLF?"}},
        QueryCase{"ConnectionOptions",
                  {"--keepalive", "--nodelay", "*IDN?"},
                  std::string(sim::kIdnReply),
                  {"*IDN?"}},
        QueryCase{"TermNoneTakesWhatComesUntilTheTimeout",
                  {"--term", "none", "--timeout", "300", "DATA? 5"},
                  sim::patternBytes(sim::Pattern::kBinary, 5),
                  {"DATA? 5"}}),
    [](const auto &info) { return std::string(info.param.name); });

struct ResourceForm {
  const char *name;
  std::string pattern;  // PORT stands for the instrument's port
  friend std::ostream &operator<<(std::ostream &os, const ResourceForm &f) {
    return os << f.pattern;
  }
};

class ZtsockResourceForms : public ZtsockWithInstrument,
                            public ::testing::WithParamInterface<ResourceForm> {
};

TEST_P(ZtsockResourceForms, EveryFormReachesTheInstrument) {
  std::string resource = GetParam().pattern;
  resource.replace(resource.find("PORT"), 4,
                   std::to_string(instrument_.port()));
  const ChildExit e = ztsock({"query", resource, "*IDN?"});
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_EQ(e.out, sim::kIdnReply) << e;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ZtsockResourceForms,
    ::testing::Values(
        ResourceForm{"HostPort", "127.0.0.1:PORT"},
        ResourceForm{"HostName", "localhost:PORT"},
        ResourceForm{"Tcpip", "TCPIP::127.0.0.1::PORT::SOCKET"},
        ResourceForm{"TcpipBoard0", "TCPIP0::127.0.0.1::PORT::SOCKET"},
        ResourceForm{"TcpipBoard3", "TCPIP3::127.0.0.1::PORT::SOCKET"},
        ResourceForm{"LowerCase", "tcpip0::127.0.0.1::PORT::socket"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ZtsockWithInstrument, QueryWithControlQueryOpensTheControlConnection) {
  const ChildExit e =
      ztsock({"query", hostPort(), "--control-query", "*CTRL?\\n", "*IDN?"});
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_EQ(e.out, sim::kIdnReply) << e;
  EXPECT_EQ(instrument_.snapshot().controlHandshakes, 1);
}

TEST_F(ZtsockWithInstrument, QueryThatGetsNoReplyFailsWithTheTimeoutNamed) {
  const ChildExit e =
      ztsock({"query", hostPort(), "--timeout", "200", "QUIET?"});
  ASSERT_TRUE(e.exited) << e;
  EXPECT_EQ(e.code, 1) << e;
  EXPECT_TRUE(contains(e.err, "status 15 (ZT_TIMEOUT)")) << e;
}

TEST(ZtsockUnreachable, NobodyListeningFailsWithNoConnectionNamed) {
  const std::uint16_t port = unusedPort();
  const ChildExit e =
      ztsock({"query", "127.0.0.1:" + std::to_string(port), "*IDN?"});
  ASSERT_TRUE(e.exited) << e;
  EXPECT_EQ(e.code, 1) << e;
  EXPECT_TRUE(contains(e.err, "status 6 (ZT_NO_CONNECTION)")) << e;
  EXPECT_TRUE(e.out.empty()) << e;
}

TEST_F(ZtsockWithInstrument, ShellFromAPipeQueriesWritesAndStopsAtQuit) {
  const ChildExit e =
      ztsock({"shell", hostPort()},
             "*RST\n*IDN?\n   \nECHO written\n\\q\nECHO after quit?\n");
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  // Only the query's reply: no prompt, no banner from a pipe, and the
  // reply to the plain write is not read.
  EXPECT_EQ(e.out, sim::kIdnReply) << e;
  EXPECT_TRUE(receivedLines({"*RST", "*IDN?", "ECHO written"}))
      << ::testing::PrintToString(instrument_.snapshot().lines);
}

TEST_F(ZtsockWithInstrument, ShellGoesOnAfterAFailedQueryAndReportsIt) {
  const ChildExit e =
      ztsock({"shell", hostPort(), "--timeout", "200"}, "QUIET?\n*IDN?\n");
  ASSERT_TRUE(e.exited) << e;
  EXPECT_EQ(e.code, 1) << e;
  EXPECT_EQ(e.out, sim::kIdnReply) << e;
  EXPECT_TRUE(contains(e.err, "status 15 (ZT_TIMEOUT)")) << e;
}

TEST_F(ZtsockWithInstrument, WriteSendsEveryTextAndReadsNothing) {
  const ChildExit e = ztsock({"write", hostPort(), "*RST", "ECHO? unread"});
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_EQ(e.out, "") << e;
  EXPECT_TRUE(receivedLines({"*RST", "ECHO? unread"}))
      << ::testing::PrintToString(instrument_.snapshot().lines);
}

TEST_F(ZtsockWithInstrument, QueryWithoutAnyQueryWarnsThatNothingIsRead) {
  const ChildExit e = ztsock({"query", hostPort(), "ECHO hello"});
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_EQ(e.out, "") << e;
  EXPECT_TRUE(contains(e.err, "ztsock: warning: none of the texts is a query"))
      << e;
}

TEST_F(ZtsockWithInstrument, ABlockReadAsAReplyIsCutAndSaysSo) {
  const ChildExit e = ztsock({"query", hostPort(), "CURV? 10", "--text"});
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  // The pattern's second byte is a line feed.
  EXPECT_EQ(e.out, "#210\x03\n") << e;
  EXPECT_TRUE(contains(e.err, "starts like a binary block")) << e;
  EXPECT_TRUE(contains(e.err, "without --text")) << e;
}

// ----------------------------------------------------------------- blocks

struct BlockCase {
  const char *name;
  std::vector<std::string> args;  // after the resource
  std::string out;                // exactly what stdout must hold
  friend std::ostream &operator<<(std::ostream &os, const BlockCase &c) {
    return os << c.name;
  }
};

class ZtsockBlock : public ZtsockWithInstrument,
                    public ::testing::WithParamInterface<BlockCase> {};

TEST_P(ZtsockBlock, DeliversExactlyThePayload) {
  const BlockCase &c = GetParam();
  std::vector<std::string> args = {"query", hostPort(), "--block"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ChildExit e = ztsock(args);
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_TRUE(e.out == c.out) << "stdout differs\n" << e;
  // The terminator after each definite block was taken: nothing to warn.
  EXPECT_EQ(e.err, "") << e;
}

std::string binary(std::size_t count) {
  return sim::patternBytes(sim::Pattern::kBinary, count);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ZtsockBlock,
    ::testing::Values(
        // Line feeds at byte 1 and every 256 bytes after it.
        BlockCase{"Definite", {"CURV? 1000"}, binary(1000)},
        BlockCase{"DefiniteKeepingTheHeader",
                  {"--keep-header", "CURV? 1000"},
                  "#41000" + binary(1000)},
        BlockCase{"Empty", {"CURV? 0"}, ""},
        BlockCase{"EmptyKeepingTheHeader", {"--keep-header", "CURV? 0"}, "#10"},
        // Two blocks in a row: the terminator of the first was read, so
        // the second starts at its own header.
        BlockCase{
            "TwoInARow", {"CURV? 5", "CURV? 300"}, binary(5) + binary(300)},
        BlockCase{"CommandsBetweenAreOnlyWritten",
                  {"CURV? 3", "*RST", "CURV? 4"},
                  binary(3) + binary(4)},
        BlockCase{"IndefiniteEndsAtTheTerminationByte",
                  {"CURV:INDEF? 300"},
                  sim::indefiniteBlockPayload(300, '\n')},
        BlockCase{"IndefiniteWithOtherEndCarriesLineFeeds",
                  {"--term", "0xff", "CURV:INDEF? 300 255"},
                  sim::indefiniteBlockPayload(300, 0xff)},
        BlockCase{"IndefiniteKeepingTheHeader",
                  {"--keep-header", "CURV:INDEF? 3"},
                  "#0" + sim::indefiniteBlockPayload(3, '\n')},
        BlockCase{"HexDump",
                  {"--hex", "CURV? 20"},
                  "block #220: 20 byte(s)\n"
                  "00000000  03 0a 11 18 1f 26 2d 34  3b 42 49 50 57 5e 65 6c"
                  "  |.....&-4;BIPW^el|\n"
                  "00000010  73 7a 81 88                                    "
                  "   |sz..|\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ZtsockWithInstrument, BlockToAFileHoldsEveryByteOfALargeBlock) {
  const std::string path = ::testing::TempDir() + "ztsock_block_" +
                           std::to_string(::getpid()) + ".bin";
  constexpr std::size_t kSize = 8 * 1024 * 1024 + 13;
  const ChildExit e = ztsock({"query", hostPort(), "--block", "-o", path,
                              "CURV? " + std::to_string(kSize), "*IDN?"});
  ASSERT_TRUE(e.exited) << e;
  // *IDN? is no block: the second query fails, after the first was saved.
  EXPECT_EQ(e.code, 1) << e;
  EXPECT_TRUE(contains(e.err, "is not a binary block")) << e;
  std::ifstream in(path, std::ios::binary);
  const std::string saved((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  EXPECT_EQ(saved.size(), kSize);
  EXPECT_TRUE(saved == binary(kSize)) << "the file differs from the block";
  EXPECT_EQ(e.out, "") << "the payload went to the file alone";
}

TEST_F(ZtsockWithInstrument, ABlockCutShortSaysHowMuchCame) {
  instrument_.setReply("SHORT?", "#3100" + binary(40));
  const ChildExit e =
      ztsock({"query", hostPort(), "--block", "--timeout", "300", "SHORT?"});
  ASSERT_TRUE(e.exited) << e;
  EXPECT_EQ(e.code, 1) << e;
  EXPECT_TRUE(e.out == binary(40)) << e;
  EXPECT_TRUE(contains(e.err, "status 15 (ZT_TIMEOUT)")) << e;
  EXPECT_TRUE(contains(e.err, "40 of 100 byte(s) of the block came")) << e;
}

TEST_F(ZtsockWithInstrument, ABlockWithoutTerminatorIsCompleteAndSaysSo) {
  instrument_.setReply("BARE?", "#13abc");
  const ChildExit e = ztsock({"query", hostPort(), "--block", "BARE?"});
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_EQ(e.out, "abc") << e;
  EXPECT_TRUE(contains(e.err, "no termination byte followed")) << e;
  EXPECT_TRUE(contains(e.err, "--term none")) << e;
  // With --term none none is expected, and none is waited for.
  const ChildExit quiet =
      ztsock({"query", hostPort(), "--block", "--term", "none", "BARE?"});
  ASSERT_TRUE(quiet.exited && quiet.code == 0) << quiet;
  EXPECT_EQ(quiet.out, "abc") << quiet;
  EXPECT_EQ(quiet.err, "") << quiet;
}

TEST_F(ZtsockWithInstrument, ABadBlockHeaderIsAFailure) {
  instrument_.setReply("BAD?", "#3x12abc\n");
  const ChildExit e = ztsock({"query", hostPort(), "--block", "BAD?"});
  ASSERT_TRUE(e.exited) << e;
  EXPECT_EQ(e.code, 1) << e;
  EXPECT_TRUE(contains(e.err, "bad block header \"#3x12\"")) << e;
}

TEST_F(ZtsockWithInstrument, ShellReadsBlocksWholeAndShowsThemAsHex) {
  const ChildExit e =
      ztsock({"shell", hostPort()},
             "# a comment, not sent\nCURV? 20\n*IDN?\nECHO? after the block\n");
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_EQ(e.out,
            "block #220: 20 byte(s)\n"
            "00000000  03 0a 11 18 1f 26 2d 34  3b 42 49 50 57 5e 65 6c  "
            "|.....&-4;BIPW^el|\n"
            "00000010  73 7a 81 88                                       "
            "|sz..|\n" +
                std::string(sim::kIdnReply) + "after the block\n")
      << e;
  EXPECT_TRUE(receivedLines({"CURV? 20", "*IDN?", "ECHO? after the block"}))
      << ::testing::PrintToString(instrument_.snapshot().lines);
}

TEST_F(ZtsockWithInstrument, ShellFromAFileStopsAtTheFirstErrorWhenAsked) {
  const std::string path = ::testing::TempDir() + "ztsock_shell_" +
                           std::to_string(::getpid()) + ".txt";
  {
    std::ofstream file(path);
    file << "*RST\nQUIET?\n*IDN?\n";
  }
  const ChildExit stopped = ztsock({"shell", hostPort(), "--file", path,
                                    "--timeout", "200", "--stop-on-error"});
  const ChildExit goesOn =
      ztsock({"shell", hostPort(), "--file", path, "--timeout", "200"});
  std::remove(path.c_str());
  ASSERT_TRUE(stopped.exited) << stopped;
  EXPECT_EQ(stopped.code, 1) << stopped;
  EXPECT_EQ(stopped.out, "") << stopped;
  ASSERT_TRUE(goesOn.exited) << goesOn;
  EXPECT_EQ(goesOn.code, 1) << goesOn;
  EXPECT_EQ(goesOn.out, sim::kIdnReply) << goesOn;
  EXPECT_TRUE(receivedLines({"*RST", "QUIET?", "*RST", "QUIET?", "*IDN?"}))
      << ::testing::PrintToString(instrument_.snapshot().lines);
}

TEST(ZtsockShell, AFileThatCannotBeReadIsAFailure) {
  const ChildExit e =
      ztsock({"shell", "127.0.0.1:1", "--file", "/nonexistent/commands.txt"});
  ASSERT_TRUE(e.exited) << e;
  EXPECT_EQ(e.code, 1) << e;
  EXPECT_TRUE(contains(e.err, "ztsock: error: cannot read")) << e;
}

// --------------------------------------------------------- saying why

TEST(ZtsockUnreachable, ARefusedConnectShowsTheDriversReports) {
  const ChildExit e =
      ztsock({"query", "127.0.0.1:" + std::to_string(unusedPort()), "*IDN?"});
  ASSERT_TRUE(e.exited) << e;
  EXPECT_EQ(e.code, 1) << e;
  EXPECT_TRUE(contains(e.err, "ztsock: error: open 127.0.0.1:")) << e;
  EXPECT_TRUE(
      contains(e.err, "[driver: Data Socket Connection Error; Error #10061:"))
      << e;
}

struct BoundCase {
  const char *name;
  std::vector<std::string> args;
  friend std::ostream &operator<<(std::ostream &os, const BoundCase &c) {
    return os << c.name;
  }
};

class ZtsockConnectBound : public ::testing::TestWithParam<BoundCase> {};

// A host that never answers the connect: the open ends after the bound
// with the timed-out status and the connect's reports.
TEST_P(ZtsockConnectBound, AHostThatNeverAnswersFailsAsTimedOut) {
  sim::UnansweredPort silent;
  std::vector<std::string> args = {
      "query", "127.0.0.1:" + std::to_string(silent.port()), "*IDN?"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  std::map<std::string, std::string> env = kModuleEnv;
  env["ZTSOCK_CONNECT_TIMEOUT_MS"] = "";  // removed: the tool decides
  const ChildExit e = runChild(kTool, args, "", env, kRunWait);
  ASSERT_TRUE(e.exited) << e;
  EXPECT_EQ(e.code, 1) << e;
  EXPECT_TRUE(contains(e.err, "status 15 (ZT_TIMEOUT)")) << e;
  EXPECT_TRUE(contains(e.err, "Data Socket Connection Error; Error #10060:"))
      << e;
}

INSTANTIATE_TEST_SUITE_P(
    Options, ZtsockConnectBound,
    ::testing::Values(BoundCase{"Timeout", {"--timeout", "300"}},
                      BoundCase{"OpenTimeout",
                                {"--timeout", "0", "--open-timeout", "300"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ZtsockWithInstrument, AConnectBoundTheDriverCannotUseIsReported) {
  std::map<std::string, std::string> env = kModuleEnv;
  env["ZTSOCK_CONNECT_TIMEOUT_MS"] = "soon";
  const ChildExit e =
      runChild(kTool, {"query", hostPort(), "*IDN?"}, "", env, kRunWait);
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_EQ(e.out, sim::kIdnReply) << e;
  EXPECT_TRUE(contains(e.err,
                       "ztsock: warning: driver: WARNING, ztsocketsocket_open, "
                       "ZTSOCK_CONNECT_TIMEOUT_MS=\"soon\""))
      << e;
}

TEST_F(ZtsockWithInstrument, ATimeoutSaysWhatCameAndHintsAtTerm) {
  instrument_.setReply("PART?", "12345");
  const ChildExit e =
      ztsock({"query", hostPort(), "--timeout", "200", "PART?"});
  ASSERT_TRUE(e.exited) << e;
  EXPECT_EQ(e.code, 1) << e;
  EXPECT_TRUE(contains(e.err,
                       "status 15 (ZT_TIMEOUT): 5 byte(s) came without the "
                       "termination byte \\n (0x0a)"))
      << e;
  EXPECT_TRUE(contains(e.err, "give --term")) << e;
}

TEST_F(ZtsockWithInstrument, AnInstrumentThatHangsUpIsNamed) {
  instrument_.setReply("BYE?", "partial");
  ChildProcess child(kTool, {"query", hostPort(), "BYE?"}, kModuleEnv);
  ASSERT_TRUE(instrument_.waitFor(
      [](const sim::Recording &r) { return r.linesReceived >= 1; },
      kStartWait));
  // Queued behind the reply, so the tool gets the bytes and then the end.
  instrument_.closeData();
  const ChildExit e = child.finish(kRunWait);
  ASSERT_TRUE(e.exited) << e;
  EXPECT_EQ(e.code, 1) << e;
  EXPECT_TRUE(contains(e.err, "status 6 (ZT_NO_CONNECTION)")) << e;
  EXPECT_TRUE(
      contains(e.err, "the instrument closed the connection after 7 byte(s)"))
      << e;
}

TEST_F(ZtsockWithInstrument, AControlQueryWithoutControlConnectionWarns) {
  instrument_.setControlQueryReply("0\n");
  const ChildExit e =
      ztsock({"query", hostPort(), "--control-query", "*CTRL?\\n", "*IDN?"});
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_EQ(e.out, sim::kIdnReply) << e;
  EXPECT_TRUE(contains(e.err, "ztsock: warning: no control connection came up"))
      << e;
  EXPECT_TRUE(contains(e.err, "Error getting back control port")) << e;
}

TEST(ZtsockCommandLine, AMisspeltSubcommandIsNamed) {
  const ChildExit e = ztsock({"qury", "127.0.0.1:5025", "*IDN?"});
  ASSERT_TRUE(e.exited) << e;
  EXPECT_EQ(e.code, 2) << e;
  EXPECT_TRUE(contains(e.err, "ztsock: error: unknown subcommand 'qury'")) << e;
}

TEST(ZtsockCommandLine, VersionNamesTheToolAndTheModule) {
  const ChildExit e = ztsock({"--version"});
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_TRUE(e.out.rfind("ztsock ", 0) == 0) << e;
  EXPECT_TRUE(contains(e.out, "driver module: ztsocket32 (" + kModule + ")"))
      << e;
}

// -------------------------------------------------------------------- listen

TEST(ZtsockListen, PrintsAPeersMessageAnswersItAndEndsAfterCount) {
  ChildProcess child(kTool, {"listen", "0", "--count", "1", "--reply", "ok"},
                     kModuleEnv);
  ASSERT_TRUE(printedLine(child, "listening on port ")) << child.out();
  const auto port = numberAfter(child.out(), "listening on port ");
  ASSERT_TRUE(port) << child.out();
  sim::Client peer(*port);
  ASSERT_TRUE(peer.send("hello\n").ok());
  const sim::ReadResult answer = peer.readUntil('\n', 30s);
  EXPECT_EQ(answer.bytes, "ok\n") << answer;
  const ChildExit e = child.finish(kRunWait);
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_TRUE(contains(e.out, "\nhello\n")) << e;
  EXPECT_TRUE(contains(e.err, "listen: 1 message(s)")) << e;
}

TEST(ZtsockListen, AMessageThatArrivesInPiecesIsPrintedWhole) {
  ChildProcess child(kTool, {"listen", "0", "--count", "1"}, kModuleEnv);
  ASSERT_TRUE(printedLine(child, "listening on port ")) << child.out();
  const auto port = numberAfter(child.out(), "listening on port ");
  ASSERT_TRUE(port) << child.out();
  sim::Client peer(*port);
  // Paced by more than the tool's read slice, so the message spans reads.
  ASSERT_TRUE(peer.sendChunks({"first ", "half\n"}, 400ms).ok());
  const ChildExit e = child.finish(kRunWait);
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_TRUE(contains(e.out, "\nfirst half\n")) << e;
}

TEST(ZtsockListen, WithCrLfTheCarriageReturnIsNotPrinted) {
  ChildProcess child(kTool, {"listen", "0", "--count", "1", "--term", "crlf"},
                     kModuleEnv);
  ASSERT_TRUE(printedLine(child, "listening on port ")) << child.out();
  const auto port = numberAfter(child.out(), "listening on port ");
  ASSERT_TRUE(port) << child.out();
  sim::Client peer(*port);
  ASSERT_TRUE(peer.send("hello\r\n").ok());
  const ChildExit e = child.finish(kRunWait);
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_TRUE(contains(e.out, "\nhello\n")) << e;
  EXPECT_FALSE(contains(e.out, "\r")) << e;
}

// Windows has no signals to stop a serving tool with: what reaches it
// there is Ctrl+C from its own console, which a test cannot send to a
// child without a console of its own.
#ifdef _WIN32
constexpr const char *kNoSignals =
    "POSIX only: stopped by a signal; Windows sends Ctrl+C only to the "
    "processes of a console";
#endif

TEST(ZtsockListen, StopsCleanlyAtSigint) {
#ifdef _WIN32
  GTEST_SKIP() << kNoSignals;
#endif
  ChildProcess child(kTool, {"listen", "0"}, kModuleEnv);
  ASSERT_TRUE(printedLine(child, "listening on port ")) << child.out();
  child.sendSignal(SIGINT);
  const ChildExit e = child.finish(kRunWait);
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_TRUE(contains(e.err, "stopped by signal")) << e;
}

// ----------------------------------------------------------------------- sim

TEST(ZtsockSim, ServesTheInstrumentUntilSigterm) {
#ifdef _WIN32
  GTEST_SKIP() << kNoSignals;
#endif
  ChildProcess child(kTool, {"sim"}, kModuleEnv);
  ASSERT_TRUE(printedLine(child, "listening on 127.0.0.1:")) << child.out();
  const auto port = numberAfter(child.out(), "listening on 127.0.0.1:");
  ASSERT_TRUE(port) << child.out();
  {
    sim::Client client(*port);
    const sim::ReadResult reply = client.query(sim::kIdnQuery, 30s);
    EXPECT_EQ(reply.bytes, sim::kIdnReply) << reply;
  }
  child.sendSignal(SIGTERM);
  const ChildExit e = child.finish(kRunWait);
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_TRUE(contains(e.out, "stopped by signal 15")) << e;
}

// --------------------------------------------------------------------- bench

TEST(ZtsockBench, QuickJsonHasEveryMeasurementOfBothSides) {
  const ChildExit e = ztsock({"bench", "--quick", "--json"});
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  std::string error;
  const std::optional<JsonValue> doc = parseJson(e.out, &error);
  ASSERT_TRUE(doc) << error << "\n" << e;
  ASSERT_EQ(doc->kind, JsonValue::Kind::kObject);
  EXPECT_TRUE((*doc)["quick"].boolean);
  EXPECT_TRUE((*doc)["embedded"].boolean);
  EXPECT_GE((*doc)["queries"].number, 1);
  EXPECT_EQ((*doc)["bench"].text, "calls");
  const JsonValue &results = (*doc)["results"];
  ASSERT_EQ(results.kind, JsonValue::Kind::kArray);
  std::set<std::string> names;
  for (const JsonValue &row : results.items) {
    ASSERT_TRUE(row.has("name") && row.has("label") && row.has("driver") &&
                row.has("plain") && row.has("ratio"))
        << e.out;
    const std::string &name = row["name"].text;
    names.insert(name);
    // Every figure was measured: a zero would mean a loop that never ran.
    EXPECT_GT(row["driver"].number, 0) << name;
    EXPECT_GT(row["plain"].number, 0) << name;
    EXPECT_NEAR(row["ratio"].number, row["driver"].number / row["plain"].number,
                1e-3 * row["ratio"].number + 1e-6)
        << name;
  }
  EXPECT_EQ(names, (std::set<std::string>{
                       "query_p50_us", "query_p99_us", "queries_per_second",
                       "bulk_mib_per_s", "bulk_term_mib_per_s", "srq_p50_us",
                       "srq_p99_us"}));

  EXPECT_EQ((*doc)["notes"].kind, JsonValue::Kind::kArray) << e.out;
#ifdef _WIN32
  // Not measured on Windows, and the report says so.
  EXPECT_TRUE(contains(e.out, "idle sessions: not measured on Windows")) << e;
  return;
#endif
  // The idle sessions: the smaller number of the quick run, half with a
  // control connection. Their figures are judged against the goals by
  // bench/bench_goals.py, not here.
  EXPECT_EQ((*doc)["idle_sessions"].number, 200) << e.out;
  EXPECT_EQ((*doc)["idle_control_sessions"].number, 100) << e.out;
  EXPECT_GT((*doc)["idle_seconds"].number, 0) << e.out;
  const JsonValue &figures = (*doc)["figures"];
  ASSERT_EQ(figures.kind, JsonValue::Kind::kArray);
  std::set<std::string> figureNames;
  for (const JsonValue &figure : figures.items) {
    ASSERT_TRUE(figure.has("name") && figure.has("label") &&
                figure.has("value"))
        << e.out;
    const std::string &name = figure["name"].text;
    figureNames.insert(name);
    EXPECT_EQ(figure["value"].kind, JsonValue::Kind::kNumber) << name;
    EXPECT_GE(figure["value"].number, 0) << name;
  }
  EXPECT_EQ(figureNames, (std::set<std::string>{"idle_cpu_percent",
                                                "idle_wakeups_per_second",
                                                "idle_close_ms"}));
}

TEST(ZtsockBench, WithAResourceSkipsTheIdleSessionsAndSaysSo) {
  sim::InstrumentOptions options;
  options.record = false;
  sim::Instrument instrument(options);
  instrument.start();
  const ChildExit e =
      ztsock({"bench", "--quick", "--json",
              "127.0.0.1:" + std::to_string(instrument.port())});
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  std::string error;
  const std::optional<JsonValue> doc = parseJson(e.out, &error);
  ASSERT_TRUE(doc) << error << "\n" << e;
  EXPECT_FALSE((*doc)["embedded"].boolean);
  EXPECT_EQ((*doc)["idle_sessions"].number, 0);
  EXPECT_TRUE((*doc)["figures"].items.empty()) << e.out;
  const auto &notes = (*doc)["notes"].items;
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const JsonValue &n) {
    return contains(n.text, "idle sessions: skipped");
  })) << e.out;
}

TEST(ZtsockBench, AnInstrumentWithoutTheCommandSetIsToldWhatItLacks) {
  sim::InstrumentOptions options;
  options.record = false;
  sim::Instrument instrument(options);
  instrument.setReply("DATA? 16", "no such command\n");
  instrument.start();
  const ChildExit e = ztsock(
      {"bench", "--quick", "127.0.0.1:" + std::to_string(instrument.port())});
  ASSERT_TRUE(e.exited) << e;
  EXPECT_EQ(e.code, 1) << e;
  EXPECT_TRUE(contains(e.err, "does not answer like the scripted instrument"))
      << e;
  EXPECT_TRUE(contains(e.err, "DATA? N")) << e;
}

TEST(ZtsockBench, SessionsJsonHasEveryRowOfBothSides) {
#ifdef _WIN32
  const ChildExit refused = ztsock({"bench", "--sessions", "60", "--quick"});
  EXPECT_TRUE(refused.exited && refused.code == 1) << refused;
  EXPECT_TRUE(contains(refused.err, "not available on Windows")) << refused;
  GTEST_SKIP() << "Linux only: the many-sessions bench counts the process "
                  "in /proc and forks its instrument";
#endif
  const ChildExit e =
      ztsock({"bench", "--sessions", "60", "--quick", "--json"});
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  std::string error;
  const std::optional<JsonValue> doc = parseJson(e.out, &error);
  ASSERT_TRUE(doc) << error << "\n" << e;
  EXPECT_EQ((*doc)["bench"].text, "sessions") << e.out;
  EXPECT_EQ((*doc)["sessions"].number, 60) << e.out;
  EXPECT_EQ((*doc)["with_control"].number, 30) << e.out;
  EXPECT_EQ((*doc)["plain_sessions"].number, 60) << e.out;
  std::map<std::string, const JsonValue *> rows;
  for (const JsonValue &row : (*doc)["results"].items) {
    ASSERT_TRUE(row.has("name") && row.has("driver") && row.has("plain") &&
                row.has("ratio"))
        << e.out;
    rows[row["name"].text] = &row;
  }
  for (const char *key :
       {"descriptors_per_session", "resident_kib_per_session",
        "threads_per_session", "open_first_us", "open_last_us",
        "open_control_first_us", "open_control_last_us", "open_close_per_s",
        "open_close_control_per_s", "idle_cpu_percent", "idle_wakeups_per_s",
        "close_all_ms"}) {
    ASSERT_TRUE(rows.count(key)) << key << "\n" << e.out;
  }
  // The plain client holds its connections and nothing else; the driver at
  // least those.
  EXPECT_NEAR((*rows["descriptors_per_session"])["plain"].number, 1.5, 0.1);
  EXPECT_GE((*rows["descriptors_per_session"])["driver"].number, 1.5);
  for (const char *key : {"open_first_us", "open_control_last_us",
                          "open_close_per_s", "open_close_control_per_s"}) {
    EXPECT_GT((*rows[key])["driver"].number, 0) << key;
    EXPECT_GT((*rows[key])["plain"].number, 0) << key;
  }
}

// ------------------------------------------------------------ command lines

struct UsageCase {
  const char *name;
  std::vector<std::string> args;
  friend std::ostream &operator<<(std::ostream &os, const UsageCase &c) {
    return os << ::testing::PrintToString(c.args);
  }
};

class ZtsockUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(ZtsockUsage, BadArgumentsExitTwoWithAMessage) {
  const ChildExit e = ztsock(GetParam().args);
  ASSERT_TRUE(e.exited) << e;
  EXPECT_EQ(e.code, 2) << e;
  EXPECT_FALSE(e.err.empty()) << e;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ZtsockUsage,
    ::testing::Values(
        UsageCase{"NoSubcommand", {}},
        UsageCase{"UnknownSubcommand", {"nosuch"}},
        UsageCase{"QueryWithoutResource", {"query"}},
        UsageCase{"QueryWithoutText", {"query", "127.0.0.1:5025"}},
        UsageCase{"ResourceWithoutPort", {"query", "127.0.0.1", "*IDN?"}},
        UsageCase{"PortZero", {"query", "127.0.0.1:0", "*IDN?"}},
        UsageCase{"PortTooLarge", {"query", "127.0.0.1:70000", "*IDN?"}},
        UsageCase{"NotASocketResource",
                  {"query", "TCPIP0::h::5025::INSTR", "*IDN?"}},
        UsageCase{"BadBoard", {"query", "TCPIPx::h::5025::SOCKET", "*IDN?"}},
        UsageCase{"BadTerm", {"query", "h:5025", "x", "--term", "two"}},
        UsageCase{"TermOutOfRange", {"query", "h:5025", "x", "--term", "256"}},
        UsageCase{"NegativeTimeout",
                  {"query", "h:5025", "x", "--timeout", "-5"}},
        // Longer ones would wrap the driver's deadline and end at once.
        UsageCase{"TimeoutBeyondTheDeadlineRange",
                  {"query", "h:5025", "x", "--timeout", "2147483633"}},
        UsageCase{"OutputWithoutBlock",
                  {"query", "h:5025", "x?", "-o", "out.bin"}},
        UsageCase{"BadWriteTerm",
                  {"write", "h:5025", "x", "--write-term", "tab"}},
        UsageCase{"WriteWithoutText", {"write", "h:5025"}},
        UsageCase{"TermNoneWithoutTimeout",
                  {"query", "h:5025", "x", "--term", "none", "--timeout", "0"}},
        UsageCase{"ShellWithoutResource", {"shell"}},
        UsageCase{"ListenWithoutPort", {"listen"}},
        UsageCase{"ListenPortTooLarge", {"listen", "65536"}},
        UsageCase{"ListenBadCount", {"listen", "0", "--count", "many"}},
        UsageCase{"SimBadPort", {"sim", "--port", "x"}},
        UsageCase{"DemoUnknownOption", {"demo", "--bogus"}},
        UsageCase{"InfoExtraArgument", {"info", "extra"}},
        UsageCase{"BenchBadResource", {"bench", "not-an-address"}},
        UsageCase{"BenchNegativeIdleSessions",
                  {"bench", "--idle-sessions", "-1"}},
        UsageCase{"BenchIdleSessionsNotANumber",
                  {"bench", "--idle-sessions", "many"}}),
    [](const auto &info) { return std::string(info.param.name); });

class ZtsockHelp : public ::testing::TestWithParam<std::string> {};

TEST_P(ZtsockHelp, EverySubcommandHasHelp) {
  const ChildExit e = ztsock({GetParam(), "--help"});
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_TRUE(contains(e.out, "Usage:")) << e;
  EXPECT_TRUE(contains(e.out, GetParam())) << e;
}

INSTANTIATE_TEST_SUITE_P(Subcommands, ZtsockHelp,
                         ::testing::Values("demo", "query", "write", "shell",
                                           "listen", "sim", "info", "bench"));

}  // namespace
}  // namespace zt::test
