// The tool against peers that do what a user cannot stop them doing: send
// forever without a terminator, send control bytes, raise service requests
// while the user types; and where the tool listens, how it connects, and
// what it says about inputs it does not take. Each case runs the built
// tool as a child process against the scripted instrument on 127.0.0.1
// (or a peer of the test's own there).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/sim/client.h"
#include "tools/sim/command_set.h"
#include "tools/sim/fd.h"
#include "tools/sim/instrument.h"
#include "tools/sim/loopback.h"
#include "tools/sim/pattern.h"
#include "ztsock_test_child_process.h"
#include "ztsock_test_peer_child.h"

namespace zt::test {
namespace {

using namespace std::chrono_literals;

const std::string kTool = ZTSOCK_TOOL_PATH;
const std::string kModule = ZT_MODULE_PATH;
constexpr auto kWait = 60s;
const std::map<std::string, std::string> kEnv = {{"ZTSOCK_MODULE", kModule}};

// What an endless peer sends in the memory cases: several times the growth
// the tool may show, so that holding it would be plain.
constexpr std::uint64_t kEndless = std::uint64_t{96} << 20;
constexpr long kAllowedGrowthKiB = 24 * 1024;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The number after marker in text, up to the first non-digit.
std::optional<std::uint16_t> numberAfter(const std::string &text,
                                         const std::string &marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::size_t to = at + marker.size();
  std::uint32_t value = 0;
  bool any = false;
  for (; to < text.size() && std::isdigit(static_cast<unsigned char>(text[to]));
       ++to) {
    value = value * 10 + static_cast<std::uint32_t>(text[to] - '0');
    any = true;
  }
  if (!any) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

class ZtsockPeer : public ::testing::Test {
 protected:
  void SetUp() override { instrument_.start(); }
  std::string hostPort() const {
    return "127.0.0.1:" + std::to_string(instrument_.port());
  }
  // Once the instrument has the line, the connection closes after the
  // reply that line asked for.
  void closeAfterLine(const std::string &line) {
    ASSERT_TRUE(instrument_.waitFor(
        [&](const sim::Recording &r) {
          for (const std::string &l : r.lines) {
            if (l == line) return true;
          }
          return false;
        },
        kWait));
    instrument_.closeData();
  }

  sim::Instrument instrument_;
};

// ------------------------------------------------- bounded memory

struct EndlessCase {
  const char *name;
  std::vector<std::string> args;  // after the resource
  std::string input;              // the shell's lines
  friend std::ostream &operator<<(std::ostream &os, const EndlessCase &c) {
    return os << c.name;
  }
};

class ZtsockEndlessReply : public ZtsockPeer,
                           public ::testing::WithParamInterface<EndlessCase> {};

// A reply that never reaches the termination byte (';' is none of the
// pattern's letters) until the instrument closes: printed as it came,
// reported as unterminated, and the tool's peak size is that of a short
// reply.
TEST_P(ZtsockEndlessReply, IsStreamedWithFlatMemoryAndReportedUnterminated) {
  const EndlessCase &c = GetParam();
  const std::string query = std::string(sim::kTextDataQuery) + " ";
  const auto run = [&](std::uint64_t size) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, hostPort());
    std::string input = c.input;
    for (std::string *text : {&input, &args.back()}) {
      const std::size_t at = text->find("SIZE");
      if (at != std::string::npos) text->replace(at, 4, std::to_string(size));
    }
    DrainedChild child(kTool, args, kEnv);
    if (!input.empty()) {
      EXPECT_TRUE(child.writeInput(input));
    }
    closeAfterLine(query + std::to_string(size));
    return child.finish(kWait);
  };
  const DrainedChild::End small = run(1000);
  const DrainedChild::End endless = run(kEndless);
  for (const DrainedChild::End *e : {&small, &endless}) {
    ASSERT_TRUE(e->exited) << *e;
    EXPECT_EQ(e->code, 1) << *e;
    EXPECT_TRUE(contains(e->err, "without the termination byte")) << *e;
  }
  // Every byte went out, with the line feed that ends a reply on a line.
  EXPECT_EQ(endless.outBytes, kEndless + 2) << endless;
  EXPECT_EQ(endless.out.substr(0, 10),
            sim::patternBytes(sim::Pattern::kText, 10));
  EXPECT_LT(endless.peakKiB - small.peakKiB, kAllowedGrowthKiB)
      << "small " << small << "\nendless " << endless;
}

INSTANTIATE_TEST_SUITE_P(
    Subcommands, ZtsockEndlessReply,
    ::testing::Values(EndlessCase{"Query",
                                  {"query", "--term", ";", "--timeout", "60000",
                                   "DATA:TEXT? SIZE"},
                                  ""},
                      EndlessCase{"QueryText",
                                  {"query", "--term", ";", "--timeout", "60000",
                                   "--text", "DATA:TEXT? SIZE"},
                                  ""},
                      EndlessCase{
                          "Shell",
                          {"shell", "--term", ";", "--timeout", "60000"},
                          "DATA:TEXT? SIZE\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A commander's peer that never sends the termination character: what
// came is printed as it came, and the tool's peak size stays that of a
// short message.
TEST(ZtsockListenEndless, AnEndlessMessageIsStreamedWithFlatMemory) {
  const auto run = [](std::uint64_t size) {
    // The driver takes a peer that leaves between two reads for one that
    // never came, so the peer's leaving or the silence after the message
    // ends it, whichever the tool sees.
    DrainedChild child(
        kTool, {"listen", "0", "--count", "1", "--timeout", "300"}, kEnv);
    EXPECT_TRUE(child.waitForOut("listening on port ", kWait));
    EXPECT_TRUE(child.waitForOut("\n", kWait));
    const auto port = numberAfter(child.out(), "listening on port ");
    EXPECT_TRUE(port.has_value()) << child.out();
    {
      sim::Client peer(port.value_or(1));
      const std::string piece(1 << 20, 'x');
      for (std::uint64_t sent = 0; sent < size; sent += piece.size()) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(piece.size(), size - sent));
        EXPECT_TRUE(
            peer.send(std::string_view(piece).substr(0, n), kWait).ok());
      }
    }
    return child.finish(kWait);
  };
  const DrainedChild::End small = run(1000);
  const DrainedChild::End endless = run(kEndless);
  for (const DrainedChild::End *e : {&small, &endless}) {
    ASSERT_TRUE(e->exited && e->code == 0) << *e;
    EXPECT_TRUE(contains(e->err, "without the termination character")) << *e;
  }
  EXPECT_GE(endless.outBytes, kEndless) << endless;
  EXPECT_LT(endless.peakKiB - small.peakKiB, kAllowedGrowthKiB)
      << "small " << small << "\nendless " << endless;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Memory that runs out is the tool's own failure: its error line and exit
// status 1, not an abort. A line of commands without end (a sparse file of
// zero bytes) meets a limit on the address space.
TEST_F(ZtsockPeer, OutOfMemoryIsTheToolsOwnErrorAndExitOne) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizers reserve more address space than a "
                    "limit can leave";
  }
  const std::string path = ::testing::TempDir() + "ztsock_endless_line_" +
                           std::to_string(::getpid());
  {
    sim::Fd file(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600));
    ASSERT_TRUE(file);
    ASSERT_EQ(::ftruncate(file.get(), off_t{1} << 30), 0);
  }
  const ChildExit e = runChild(
      "/bin/sh",
      {"-c", "ulimit -v 600000 && exec \"$0\" shell \"$1\" --file \"$2\"",
       kTool, hostPort(), path},
      "", kEnv, kWait);
  std::remove(path.c_str());
  ASSERT_TRUE(e.exited) << e;
  EXPECT_EQ(e.code, 1) << e;
  EXPECT_EQ(e.err, "ztsock: error: out of memory\n") << e;
}

// ------------------------------------------------- terminal-safe output

// What a hostile peer sends: ESC sequences that retitle the window and
// clear the screen, BEL, NUL, a CR inside the line, a byte that is no
// UTF-8, and an accented letter that is.
const std::string kHostile =
    "A\x1b]0;owned\x07"
    "B\x1b[2J"
    "C" +
    std::string(1, '\0') +
    "D\rE\xff"
    "F\xc3\xa9";
const std::string kHostileShown =
    "A\\x1b]0;owned\\x07B\\x1b[2JC\\x00D\\x0dE\\xffF\xc3\xa9";

std::string echoQuery(const std::string &bytes) {
  std::string text = "ECHO? ";
  for (unsigned char c : bytes) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    text += hex;
  }
  return text;
}

struct TerminalCase {
  const char *name;
  std::vector<std::string> extra;
  bool escaped;
  friend std::ostream &operator<<(std::ostream &os, const TerminalCase &c) {
    return os << c.name;
  }
};

class ZtsockTerminal : public ZtsockPeer,
                       public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(ZtsockTerminal, ControlBytesAreEscapedUnlessRaw) {
  std::vector<std::string> args = {"query", hostPort(), echoQuery(kHostile)};
  args.insert(args.end(), GetParam().extra.begin(), GetParam().extra.end());
  PtyChild child(kTool, args, kEnv);
  EXPECT_EQ(child.finish(kWait), 0) << child.shown();
  // The terminal turns each line feed into CR LF.
  const std::string expected =
      (GetParam().escaped ? kHostileShown : kHostile) + "\r\n";
  EXPECT_EQ(child.shown(), expected) << ::testing::PrintToString(child.shown());
}

INSTANTIATE_TEST_SUITE_P(
    Query, ZtsockTerminal,
    ::testing::Values(TerminalCase{"Escaped", {}, true},
                      TerminalCase{"Raw", {"--raw"}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ZtsockPeer, APipeGetsThePeersBytesExactly) {
  const ChildExit e = runChild(
      kTool, {"query", hostPort(), echoQuery(kHostile)}, "", kEnv, kWait);
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_EQ(e.out, kHostile + "\n") << e;
}

TEST(ZtsockListenTerminal, MessagesAreEscapedAndTheSummaryHasItsOwnLine) {
  PtyChild child(
      kTool,
      {"listen", "0", "--count", "1", "--term", "none", "--timeout", "100"},
      kEnv);
  ASSERT_TRUE(child.waitFor(
      [](const std::string &s) {
        return contains(s, "listening on port ") && contains(s, "\r\n");
      },
      kWait))
      << child.shown();
  const auto port = numberAfter(child.shown(), "listening on port ");
  ASSERT_TRUE(port);
  {
    sim::Client peer(*port);
    ASSERT_TRUE(peer.send("X\x1b[2JY").ok());
    ASSERT_TRUE(child.waitFor(
        [](const std::string &s) { return contains(s, "message(s)"); }, kWait))
        << child.shown();
  }
  EXPECT_EQ(child.finish(kWait), 0) << child.shown();
  EXPECT_TRUE(contains(child.shown(), "X\\x1b[2JY\r\nlisten: 1 message(s)"))
      << ::testing::PrintToString(child.shown());
}

// A service request that comes while the user sits at the prompt is shown
// on a line of its own, and the prompt comes back below it with what was
// typed so far.
TEST_F(ZtsockPeer, AServiceRequestDoesNotBreakTheShellsPrompt) {
  PtyChild child(kTool, {"shell", hostPort(), "--control-query", "*CTRL?\\n"},
                 {{"ZTSOCK_MODULE", kModule}, {"ZTSOCK_HISTORY", ""}});
  const auto prompts = [](const std::string &s) {
    std::size_t n = 0;
    for (std::size_t at = s.find("ztsock> "); at != std::string::npos;
         at = s.find("ztsock> ", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(child.waitFor(
      [&](const std::string &s) { return prompts(s) >= 1; }, kWait))
      << child.shown();
  ASSERT_TRUE(instrument_.waitFor(
      [](const sim::Recording &r) { return r.openControlConnections == 1; },
      kWait));
  ASSERT_TRUE(child.type("*ID"));
  ASSERT_TRUE(child.waitFor(
      [](const std::string &s) { return contains(s, "ztsock> *ID"); }, kWait))
      << child.shown();
  instrument_.sendControl(std::string(sim::kSrqNotice));
  ASSERT_TRUE(child.waitFor(
      [&](const std::string &s) {
        const std::size_t at = s.find("srq: ");
        return at != std::string::npos &&
               s.find("ztsock> *ID", at) != std::string::npos;
      },
      kWait))
      << ::testing::PrintToString(child.shown());
  const std::string &s = child.shown();
  const std::size_t srq = s.find("srq: service request from the instrument");
  // Between the prompt that was on screen and the notice: a return to the
  // line's start and the line cleared, so nothing of the prompt is left in
  // front of it.
  const std::size_t lineStart = s.rfind('\r', srq);
  ASSERT_NE(lineStart, std::string::npos);
  EXPECT_EQ(s.substr(lineStart, srq - lineStart), "\r\x1b[K")
      << ::testing::PrintToString(s);
  // The line typed so far is finished after the notice.
  ASSERT_TRUE(child.type("N?\n"));
  ASSERT_TRUE(child.waitFor(
      [](const std::string &s) {
        return contains(s, sim::kIdnReply.substr(0, 14));
      },
      kWait))
      << ::testing::PrintToString(child.shown());
  ASSERT_TRUE(child.type("\\q\n"));
  EXPECT_EQ(child.finish(kWait), 0) << child.shown();
}

// ------------------------------------------------- where listen listens

TEST(ZtsockBind, ACommanderBoundToOneAddressRefusesTheOthers) {
  ChildProcess child(
      kTool, {"listen", "0", "--count", "1", "--bind", "127.0.0.1"}, kEnv);
  ASSERT_TRUE(child.waitForOutput(
      [](const std::string &out) {
        return contains(out, "listening on port ") && contains(out, "\n");
      },
      kWait))
      << child.out();
  EXPECT_TRUE(contains(child.out(), " of 127.0.0.1,")) << child.out();
  const auto port = numberAfter(child.out(), "listening on port ");
  ASSERT_TRUE(port);
  // 127.0.0.2 is this machine's too (all of 127/8 is), but not the one
  // bound.
  sim::Fd other(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(*port);
  to.sin_addr.s_addr = htonl(0x7f000002);
  EXPECT_NE(
      ::connect(other.get(), reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  sim::Client peer(*port);
  ASSERT_TRUE(peer.send("bound\n").ok());
  const ChildExit e = child.finish(kWait);
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_TRUE(contains(e.out, "\nbound\n")) << e;
}

struct BindCase {
  const char *name;
  std::string value;  // of ZTSOCK_COMMANDER_BIND
  friend std::ostream &operator<<(std::ostream &os, const BindCase &c) {
    return os << c.name;
  }
};

class ZtsockBindRefused : public ::testing::TestWithParam<BindCase> {};

// An address the commander cannot take fails the open with the status of a
// failed bind, and the driver's report names the variable.
TEST_P(ZtsockBindRefused, FailsTheOpenAndNamesTheVariable) {
  const ChildExit e = runChild(
      kTool, {"listen", "0"}, "",
      {{"ZTSOCK_MODULE", kModule}, {"ZTSOCK_COMMANDER_BIND", GetParam().value}},
      kWait);
  ASSERT_TRUE(e.exited) << e;
  EXPECT_EQ(e.code, 1) << e;
  EXPECT_TRUE(contains(e.err, "open a commander session on port")) << e;
  EXPECT_TRUE(contains(e.err, "ZTSOCK_COMMANDER_BIND=")) << e;
  EXPECT_TRUE(contains(e.err, "10049")) << e;
}

INSTANTIATE_TEST_SUITE_P(
    Values, ZtsockBindRefused,
    ::testing::Values(BindCase{"NotThisMachines", "192.0.2.1"},
                      BindCase{"NoAddress", "localhost"},
                      BindCase{"ShortForm", "127.1"},
                      BindCase{"PartTooLarge", "127.0.0.256"},
                      BindCase{"TrailingText", "127.0.0.1 "}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------- no-delay by default

// The tool's own connection, taken from the running tool (pidfd_getfd), so
// that its real socket options can be read.
std::optional<bool> toolNoDelay(pid_t pid, std::uint16_t peerPort) {
  sim::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    const int target = std::stoi(entry.path().filename().string());
    sim::Fd fd(
        static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), target, 0)));
    if (!fd) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd.get(), reinterpret_cast<sockaddr *>(&peer), &length) !=
            0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != peerPort) {
      continue;
    }
    int on = 0;
    length = sizeof on;
    if (::getsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, &length) != 0) {
      return std::nullopt;
    }
    return on != 0;
  }
  return std::nullopt;
}

class ZtsockNoDelay : public ZtsockPeer,
                      public ::testing::WithParamInterface<bool> {};

TEST_P(ZtsockNoDelay, IsOnUnlessNagleIsAskedFor) {
  const bool nagle = GetParam();
  std::vector<std::string> args = {"shell", hostPort()};
  if (nagle) args.push_back("--nagle");
  ChildProcess child(kTool, args, kEnv);
  ASSERT_TRUE(child.writeInput("*IDN?\n"));
  ASSERT_TRUE(child.waitForOutput(
      [](const std::string &out) { return contains(out, sim::kIdnReply); },
      kWait))
      << child.out();
  const std::optional<bool> noDelay =
      toolNoDelay(child.pid(), instrument_.port());
  const ChildExit e = child.finish(kWait);
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  if (!noDelay) {
    GTEST_SKIP() << "this machine does not let the test read another "
                    "process's socket (pidfd_getfd: "
                 << std::strerror(errno) << ")";
  }
  EXPECT_EQ(*noDelay, !nagle);
}

INSTANTIATE_TEST_SUITE_P(Default, ZtsockNoDelay, ::testing::Bool(),
                         [](const auto &info) {
                           return info.param ? "Nagle" : "NoDelay";
                         });

// ------------------------------------------------- blocks and queries

struct AutoBlockCase {
  const char *name;
  std::vector<std::string> args;  // after the resource
  std::string out;
  friend std::ostream &operator<<(std::ostream &os, const AutoBlockCase &c) {
    return os << c.name;
  }
};

class ZtsockAutoBlock : public ZtsockPeer,
                        public ::testing::WithParamInterface<AutoBlockCase> {};

TEST_P(ZtsockAutoBlock, QueryReadsABlockReplyAsABlock) {
  std::vector<std::string> args = {"query", hostPort()};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const ChildExit e = runChild(kTool, args, "", kEnv, kWait);
  ASSERT_TRUE(e.exited && e.code == 0) << e;
  EXPECT_EQ(e.out, GetParam().out) << e;
  EXPECT_FALSE(contains(e.err, "warning")) << e;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ZtsockAutoBlock,
    ::testing::Values(
        // The block's payload holds line feeds; the reply after it is
        // still the identity's, not a piece of the block.
        AutoBlockCase{"DefiniteThenIdentity",
                      {"CURV? 10", "*IDN?"},
                      sim::patternBytes(sim::Pattern::kBinary, 10) +
                          std::string(sim::kIdnReply)},
        AutoBlockCase{"IndefiniteThenIdentity",
                      {"CURV:INDEF? 20", "*IDN?"},
                      sim::indefiniteBlockPayload(20, '\n') +
                          std::string(sim::kIdnReply)},
        AutoBlockCase{"TextDataIsAQuery",
                      {"DATA:TEXT? 5"},
                      sim::patternBytes(sim::Pattern::kText, 5) + "\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------- what the tool says

struct SaysCase {
  const char *name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int code;
  std::vector<std::string> said;  // each must be on stderr
  friend std::ostream &operator<<(std::ostream &os, const SaysCase &c) {
    return os << c.name;
  }
};

class ZtsockSays : public ::testing::TestWithParam<SaysCase> {};

TEST_P(ZtsockSays, WhatIsSupportedInstead) {
  std::map<std::string, std::string> env = kEnv;
  for (const auto &[k, v] : GetParam().env) env[k] = v;
  const ChildExit e = runChild(kTool, GetParam().args, "", env, kWait);
  ASSERT_TRUE(e.exited) << e;
  EXPECT_EQ(e.code, GetParam().code) << e;
  for (const std::string &part : GetParam().said) {
    EXPECT_TRUE(contains(e.err, part)) << part << "\n" << e;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ZtsockSays,
    ::testing::Values(
        SaysCase{"InstrResource",
                 {"query", "TCPIP0::192.0.2.7::inst0::INSTR", "*IDN?"},
                 {},
                 2,
                 {"INSTR", "raw sockets only", "::SOCKET", "discover"}},
        SaysCase{"Ipv6Bracketed",
                 {"query", "[::1]:5025", "*IDN?"},
                 {},
                 2,
                 {"IPv6", "IPv4 only", "dotted IPv4"}},
        SaysCase{"Ipv6Plain",
                 {"query", "fe80::1:5025", "*IDN?"},
                 {},
                 2,
                 {"IPv6", "IPv4 only"}},
        SaysCase{"ModuleFromTheVariable",
                 {"info"},
                 {{"ZTSOCK_MODULE", "/nonexistent/ztsock32.so"}},
                 1,
                 {"/nonexistent/ztsock32.so", "ZTSOCK_MODULE"}},
        SaysCase{"BindIsNoAddress",
                 {"listen", "0", "--bind", "somewhere"},
                 {},
                 2,
                 {"--bind"}},
        SaysCase{"BlockAndText",
                 {"query", "h:5025", "x?", "--block", "--text"},
                 {},
                 2,
                 {"--text"}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zt::test
