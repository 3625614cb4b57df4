// The ztsock tool end to end: each subcommand runs as a child process of
// the test against the scripted instrument on 127.0.0.1, and what it prints
// and its exit status are checked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tools/sim/client.h"
#include "tools/sim/command_set.h"
#include "tools/sim/fd.h"
#include "tools/sim/instrument.h"
#include "tools/sim/pattern.h"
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
  sim::Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t length = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr *>(&a), &length);
  return ntohs(a.sin_port);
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
        QueryCase{"EachTextGetsItsReply",
                  {"ECHO one", "ECHO two"},
                  "one\ntwo\n",
                  {"ECHO one", "ECHO two"}},
        QueryCase{"EscapesAreDecoded", {"ECHO a\\tb"}, "a\tb\n", {"ECHO a\tb"}},
        QueryCase{"NoNewlineSendsTheTextAsGiven",
                  {"--no-newline", "ECHO x\\r\\n"},
                  "x\n",
                  {"ECHO x\r"}},
        QueryCase{"OtherTermCharacterEndsTheReply",
                  {"--term", ";", "MEAS?"},
                  "1.5;",
                  {"MEAS?"}},
        QueryCase{
            "TermByteAsNumber", {"--term", "59", "MEAS?"}, "1.5;", {"MEAS?"}},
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

TEST(ZtsockListen, StopsCleanlyAtSigint) {
  ChildProcess child(kTool, {"listen", "0"}, kModuleEnv);
  ASSERT_TRUE(printedLine(child, "listening on port ")) << child.out();
  child.sendSignal(SIGINT);
  const ChildExit e = child.finish(kRunWait);
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_TRUE(contains(e.err, "stopped by signal")) << e;
}

// ----------------------------------------------------------------------- sim

TEST(ZtsockSim, ServesTheInstrumentUntilSigterm) {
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
  EXPECT_EQ((*doc)["goals_met"].kind, JsonValue::Kind::kBool);
  const JsonValue &results = (*doc)["results"];
  ASSERT_EQ(results.kind, JsonValue::Kind::kArray);
  std::set<std::string> names;
  for (const JsonValue &row : results.items) {
    ASSERT_TRUE(row.has("name") && row.has("driver") && row.has("plain") &&
                row.has("ratio") && row.has("goal"))
        << e.out;
    const std::string &name = row["name"].text;
    names.insert(name);
    // Every figure was measured: a zero would mean a loop that never ran.
    EXPECT_GT(row["driver"].number, 0) << name;
    EXPECT_GT(row["plain"].number, 0) << name;
    EXPECT_NEAR(row["ratio"].number, row["driver"].number / row["plain"].number,
                1e-3 * row["ratio"].number + 1e-6)
        << name;
    if (row["goal"].kind == JsonValue::Kind::kObject) {
      EXPECT_EQ(row["goal"]["met"].kind, JsonValue::Kind::kBool) << name;
      EXPECT_GT(row["goal"]["ratio"].number, 0) << name;
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{
                       "query_p50_us", "query_p99_us", "queries_per_second",
                       "bulk_mib_per_s", "bulk_term_mib_per_s", "srq_p50_us",
                       "srq_p99_us"}));

  // The idle sessions: the smaller number of the quick run, half with a
  // control connection. Their figures are judged by the bench, not here.
  EXPECT_EQ((*doc)["idle_sessions"].number, 200) << e.out;
  EXPECT_EQ((*doc)["idle_control_sessions"].number, 100) << e.out;
  EXPECT_GT((*doc)["idle_seconds"].number, 0) << e.out;
  const JsonValue &figures = (*doc)["figures"];
  ASSERT_EQ(figures.kind, JsonValue::Kind::kArray);
  std::set<std::string> figureNames;
  for (const JsonValue &figure : figures.items) {
    ASSERT_TRUE(figure.has("name") && figure.has("value") && figure.has("goal"))
        << e.out;
    const std::string &name = figure["name"].text;
    figureNames.insert(name);
    EXPECT_EQ(figure["value"].kind, JsonValue::Kind::kNumber) << name;
    EXPECT_GE(figure["value"].number, 0) << name;
  }
  EXPECT_EQ(figureNames, (std::set<std::string>{"idle_cpu_percent",
                                                "idle_wakeups_per_second",
                                                "idle_close_ms"}));
  for (const JsonValue &figure : figures.items) {
    if (figure["name"].text != "idle_cpu_percent") continue;
    ASSERT_EQ(figure["goal"].kind, JsonValue::Kind::kObject) << e.out;
    EXPECT_EQ(figure["goal"]["limit"].number, 1) << e.out;
    EXPECT_EQ(figure["goal"]["met"].kind, JsonValue::Kind::kBool) << e.out;
  }
  EXPECT_EQ((*doc)["notes"].kind, JsonValue::Kind::kArray) << e.out;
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
                         ::testing::Values("demo", "query", "shell", "listen",
                                           "sim", "info", "bench"));

}  // namespace
}  // namespace zt::test
