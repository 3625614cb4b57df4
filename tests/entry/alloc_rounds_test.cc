// Resource failures in rounds within one process, as a host meets them: the
// same failure (the n-th allocation, a thread that cannot start, no free
// descriptor) round after round, over a device session with a control
// connection and an SRQ, one without, and a commander with a client, then
// an unload. A failure found only after earlier rounds left state behind is
// invisible to a sweep that starts each attempt from a fresh process.
//
// Every thread of this process that allocates while a fault is armed is the
// test's own or the driver's: the scripted instrument runs in a child
// process, and the test's own work inside a round (the client, the checks)
// runs under an AllocationFaultPause. Each round must answer every failure
// with a clean status, the next round must work in full, and after the
// unload the live allocations, descriptors and threads are back where they
// were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "host/interface_record.h"
#include "platform/testing/faults.h"
#include "tests/session/descriptor_limit.h"
#include "tests/support/alloc_faults.h"
#include "tests/support/process_census.h"
#include "tools/sim/client.h"
#include "tools/sim/loopback.h"
#include "u_sockets/diag/log_sink.h"
#include "u_sockets/entry/entries.h"
#include "u_sockets/entry/module_state.h"

extern char **environ;

namespace zt {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kCallTimeoutMs = 10000;
constexpr auto kSettle = 10s;

// ---- The scripted instrument as a child process (ztsock-sim), so that its
// allocations are not this process's.

class SimProcess {
 public:
  SimProcess() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    char program[] = ZT_SIM_PATH;
    char *argv[] = {program, nullptr};
    // Forked before any round starts a driver thread. The child ends with
    // this process, however the test ends: it is told to by the kernel.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() == 1) ::_exit(1);  // the parent is gone already
      ::dup2(out[1], 1);
      ::execve(program, argv, environ);
      ::_exit(127);
    }
    ::close(out[1]);
    // "listening on 127.0.0.1:PORT (control PORT)\n", then nothing more.
    char line[128] = {};
    std::size_t used = 0;
    while (pid_ > 0 && used + 1 < sizeof line) {
      const ssize_t n = ::read(out[0], line + used, sizeof line - 1 - used);
      if (n <= 0) break;
      used += static_cast<std::size_t>(n);
      if (std::memchr(line, '\n', used) != nullptr) break;
    }
    ::close(out[0]);
    unsigned data = 0;
    unsigned control = 0;
    if (std::sscanf(line, "listening on 127.0.0.1:%u (control %u)", &data,
                    &control) == 2) {
      port_ = static_cast<std::uint16_t>(data);
    }
  }
  ~SimProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  SimProcess(const SimProcess &) = delete;
  SimProcess &operator=(const SimProcess &) = delete;

  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// ---- What the driver reports and the SRQs it delivers, kept without
// allocating: both run inside the calls under test and on listener threads.

struct Reports {
  static void callback(const char *text) {
    std::lock_guard<std::mutex> hold(mutex);
    ++count;
    std::snprintf(last, sizeof last, "%s", text);
  }
  static int seen() {
    std::lock_guard<std::mutex> hold(mutex);
    return count;
  }
  static std::mutex mutex;
  static int count;
  static char last[256];
};
std::mutex Reports::mutex;
int Reports::count = 0;
char Reports::last[256] = {};

struct Srqs {
  static void handler(std::uintptr_t) {
    std::lock_guard<std::mutex> hold(mutex);
    ++count;
    arrived.notify_all();
  }
  static bool waitBeyond(int seen) {
    std::unique_lock<std::mutex> hold(mutex);
    return arrived.wait_for(hold, kSettle, [&] { return count > seen; });
  }
  static int calls() {
    std::lock_guard<std::mutex> hold(mutex);
    return count;
  }
  static std::mutex mutex;
  static std::condition_variable arrived;
  static int count;
};
std::mutex Srqs::mutex;
std::condition_variable Srqs::arrived;
int Srqs::count = 0;

// The first thing a round found wrong, kept in a fixed buffer: a round runs
// with the fault armed, where a gtest failure message could not be built.
class RoundFindings {
 public:
  void note(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    if (text_[0] != '\0') return;
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text_, sizeof text_, format, args);
    va_end(args);
  }
  bool clean() const { return text_[0] == '\0'; }
  const char *text() const { return text_; }
  void clear() { text_[0] = '\0'; }

 private:
  char text_[512] = {};
};

// ---- One round. In strict mode (nothing armed) every step must succeed;
// otherwise each step may fail, but only with a clean status (9 with a
// report, or 3, the silent answer of a tree without its interface), and a
// call on a session that opened must not fail for lack of memory at all:
// no call after open allocates.

class Round {
 public:
  Round(std::uint16_t instrumentPort, std::uint16_t commanderPort,
        RoundFindings &findings, bool strict, bool exhaustAtAccept)
      : instrumentPort_(instrumentPort),
        commanderPort_(commanderPort),
        findings_(findings),
        strict_(strict),
        exhaustAtAccept_(exhaustAtAccept) {}

  void run() {
    deviceWithControl();
    deviceWithoutControl();
    commanderWithClient();
  }

 private:
  // Opens; false when the open failed (cleanly or not).
  bool open(const char *what, std::int32_t primary, std::int32_t secondary,
            const char *host, const char *controlQuery, void **session) {
    const int before = Reports::seen();
    *session = &session;
    const std::int32_t status = ztsocketsocket_open(
        0, primary, secondary, 0, host, controlQuery, info_.get(), session);
    if (status == ZT_OK) {
      if (*session == nullptr) findings_.note("%s: 0 without a handle", what);
      return *session != nullptr;
    }
    if (*session != nullptr) {
      findings_.note("%s: %d with a handle", what, status);
    }
    if (strict_) {
      findings_.note("%s: %d in a round without faults", what, status);
    } else if (status == ZT_NO_RESOURCES) {
      if (Reports::seen() == before) {
        findings_.note("%s: 9 without a report", what);
      }
    } else if (status != ZT_BAD_ADDRESS) {
      findings_.note("%s: %d is no answer for a lack of resources", what,
                     status);
    }
    return false;
  }

  void expectOk(const char *what, std::int32_t status) {
    if (status != ZT_OK) findings_.note("%s: %d", what, status);
  }

  void echo(const char *what, void *session) {
    static const char kLine[] = "ECHO round\n";
    std::uint32_t count = 0;
    expectOk(what, ztsocketsocket_write(session, 0, kCallTimeoutMs, kLine,
                                        sizeof kLine - 1, &count));
    char buffer[64];
    std::uint32_t reason = 0;
    expectOk(what, ztsocketsocket_read(session, ZT_READ_FLAG_TERM_BYTE,
                                       kCallTimeoutMs, '\n', buffer,
                                       sizeof buffer, &count, &reason));
    if (count != 6 || std::memcmp(buffer, "round\n", 6) != 0) {
      findings_.note("%s: echo of %u bytes", what, count);
    }
  }

  void deviceWithControl() {
    void *session = nullptr;
    const int reportsBeforeOpen = Reports::seen();
    if (!open("open with control", instrumentPort_, 0, "127.0.0.1", "*CTRL?\n",
              &session)) {
      return;
    }
    // An open that reported nothing has its control connection and its
    // listener; one that reported a failure of either goes on without.
    const int reportsBefore = Reports::seen();
    const bool controlled = reportsBefore == reportsBeforeOpen;
    const std::int32_t installed =
        ztsocketGpibInstallSrq(session, &Srqs::handler, 7);
    // Refused only for a session whose listener could not be had (its
    // memory or its thread), which open reported.
    if (installed != ZT_OK && (strict_ || installed != ZT_NO_RESOURCES ||
                               Reports::seen() == reportsBefore)) {
      findings_.note("installSrq: %d", installed);
    }
    if (installed == ZT_OK && controlled) {
      const int srqsBefore = Srqs::calls();
      static const char kRaise[] = "SRQ:RAISE\n";
      std::uint32_t count = 0;
      expectOk("SRQ:RAISE",
               ztsocketsocket_write(session, 0, kCallTimeoutMs, kRaise,
                                    sizeof kRaise - 1, &count));
      if (!Srqs::waitBeyond(srqsBefore)) findings_.note("no SRQ delivered");
    }
    echo("echo with control", session);
    char name[256];
    expectOk("peer host name",
             ztsocketsocket_docmd(session, 0, kCallTimeoutMs,
                                  ZT_CMD_PEER_HOST_NAME, sizeof name, 0, name));
    expectOk("close with control", ztsocketsocket_close(session));
  }

  void deviceWithoutControl() {
    void *session = nullptr;
    if (!open("open", instrumentPort_, 0, "127.0.0.1", nullptr, &session)) {
      return;
    }
    echo("echo", session);
    expectOk("close", ztsocketsocket_close(session));
  }

  void commanderWithClient() {
    void *session = nullptr;
    if (!open("commander open", ZT_PRIMARY_COMMANDER, commanderPort_, nullptr,
              nullptr, &session)) {
      return;
    }
    // The client is the test's: its allocations neither fail nor count.
    std::optional<sim::Client> client;
    {
      testing::AllocationFaultPause pause;
      try {
        client.emplace(commanderPort_);
        if (!client->send("hi\n").ok()) findings_.note("client send");
      } catch (const std::exception &e) {
        findings_.note("client: %s", e.what());
      }
    }
    char buffer[16];
    std::uint32_t count = 0;
    std::uint32_t reason = 0;
    if (exhaustAtAccept_) {
      // No descriptor for the client: the read fails and accepts no one,
      // and the next read accepts the client still waiting.
      std::int32_t status;
      {
        testing::DescriptorsExhausted exhausted;
        status =
            ztsocketsocket_read(session, ZT_READ_FLAG_TERM_BYTE, kCallTimeoutMs,
                                '\n', buffer, sizeof buffer, &count, &reason);
      }
      if (status == ZT_OK || count != 0) {
        findings_.note("read without descriptors: %d, %u bytes", status, count);
      }
    }
    expectOk(
        "commander read",
        ztsocketsocket_read(session, ZT_READ_FLAG_TERM_BYTE, kCallTimeoutMs,
                            '\n', buffer, sizeof buffer, &count, &reason));
    expectOk("commander write", ztsocketsocket_write(session, 0, kCallTimeoutMs,
                                                     "ok\n", 3, &count));
    {
      testing::AllocationFaultPause pause;
      if (client && client->readExactly(3).bytes != "ok\n") {
        findings_.note("client got no answer");
      }
      client.reset();
    }
    expectOk("commander close", ztsocketsocket_close(session));
  }

  std::uint16_t instrumentPort_;
  std::uint16_t commanderPort_;
  RoundFindings &findings_;
  bool strict_;
  bool exhaustAtAccept_;
  host::InterfaceRecord info_;
};

// ---- The fixture: the instrument, a commander port, the report sink, and
// the process's figures before the first round.

class AllocationRoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unloadTree();
    ASSERT_NE(sim_.port(), 0) << "ztsock-sim did not start";
    sink_ = ZtLogSink{0, 0, &Reports::callback};
    setLogSink(&sink_);
    commanderPort_ = sim::unusedLoopbackPort();
    // One full round first: what the process allocates once (the C++ and
    // C libraries' first-use state) is not the driver's growth.
    runRound(true);
    ASSERT_TRUE(findings_.clean()) << findings_.text();
    unloadTree();
    threads_ = testing::threadCount();
    descriptors_ = testing::descriptorCount();
    live_ = testing::liveAllocations();
  }
  void TearDown() override {
    testing::resetAllocationFaults();
    plat::testing::resetFaults();
    unloadTree();
    ZtLogSink none{0, 0, nullptr};
    setLogSink(&none);
  }

  // Runs one round; its findings go to findings_.
  void runRound(bool strict, bool exhaustAtAccept = false) {
    Round round(sim_.port(), commanderPort_, findings_, strict,
                exhaustAtAccept);
    round.run();
  }

  // After an unload: the process holds what it held before the first
  // failed round, also after many.
  void expectBack(const char *after) {
    ASSERT_TRUE(testing::holdsWithin(
        [&] { return testing::threadCount() == threads_; }, 10000ms))
        << after << ": " << testing::threadCount() << " threads, not "
        << threads_;
    EXPECT_EQ(testing::descriptorCount(), descriptors_) << after;
    EXPECT_EQ(testing::liveAllocations(), live_) << after;
  }

  SimProcess sim_;
  std::uint16_t commanderPort_ = 0;
  ZtLogSink sink_{};
  RoundFindings findings_;
  int threads_ = 0;
  int descriptors_ = 0;
  long live_ = 0;
};

// Rounds per failing allocation: the first builds the tree, the later ones
// meet the state the earlier ones left.
constexpr int kRoundsPerFailure = 3;
constexpr int kMaxFailAt = 5000;

TEST_F(AllocationRoundsTest, TheSameAllocationFailingRoundAfterRound) {
  int failAt = 0;
  for (; failAt < kMaxFailAt; ++failAt) {
    bool reached = false;
    for (int r = 0; r < kRoundsPerFailure; ++r) {
      findings_.clear();
      testing::failAnyThreadAllocationAfter(failAt);
      runRound(false);
      const bool fired = testing::allocationFaultFired();
      testing::resetAllocationFaults();
      if (r == 0) reached = fired;
      ASSERT_TRUE(findings_.clean())
          << "allocation " << failAt << ", round " << r << ": "
          << findings_.text() << " (last report: " << Reports::last << ")";
    }
    // Whatever failed, the next round works in full.
    runRound(true);
    ASSERT_TRUE(findings_.clean())
        << "after allocation " << failAt << " failed: " << findings_.text();
    unloadTree();
    char label[32];
    std::snprintf(label, sizeof label, "allocation %d", failAt);
    expectBack(label);
    if (HasFatalFailure() || !reached) break;
  }
  EXPECT_GT(failAt, 10) << "the rounds made almost no allocation";
  EXPECT_LT(failAt, kMaxFailAt) << "the rounds never ran out of allocations";
}

// ---- Closed sessions give their memory back: the live allocations after
// many open/close cycles of one kind are those after a few, but for the
// bucket arrays the handle registry's shards keep once grown.

struct CycleCase {
  const char *name;
  std::int32_t primary;  // ZT_PRIMARY_COMMANDER or the instrument's port
  const char *controlQuery;
  friend std::ostream &operator<<(std::ostream &out, const CycleCase &c) {
    return out << c.name;
  }
};

class SessionMemoryTest : public AllocationRoundsTest,
                          public ::testing::WithParamInterface<CycleCase> {
 protected:
  void cycle(int times) {
    const CycleCase &row = GetParam();
    host::InterfaceRecord info;
    for (int i = 0; i < times; ++i) {
      const bool commander = row.primary == ZT_PRIMARY_COMMANDER;
      void *session = nullptr;
      ASSERT_EQ(ztsocketsocket_open(0, commander ? row.primary : sim_.port(),
                                    commander ? commanderPort_ : 0, 0,
                                    commander ? nullptr : "127.0.0.1",
                                    row.controlQuery, info.get(), &session),
                ZT_OK)
          << "cycle " << i;
      ASSERT_EQ(ztsocketsocket_close(session), ZT_OK) << "cycle " << i;
    }
    // Sessions with a listener are freed by it as it ends.
    ASSERT_TRUE(testing::holdsWithin(
        [&] { return testing::threadCount() == threads_; }, 10000ms));
  }
};

TEST_P(SessionMemoryTest, ManyCyclesHoldNoMoreThanAFew) {
  constexpr int kFew = 10;
  constexpr int kMany = 3 * static_cast<int>(HandleRegistry::kShardCount);
  cycle(kFew);
  const long afterFew = testing::liveAllocations();
  cycle(kMany);
  const long afterMany = testing::liveAllocations();
  EXPECT_LE(afterMany - afterFew,
            static_cast<long>(HandleRegistry::kShardCount))
      << afterMany - afterFew << " more blocks live after " << kMany
      << " more cycles";
  unloadTree();
  expectBack(GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SessionMemoryTest,
    ::testing::Values(CycleCase{"device", 0, nullptr},
                      CycleCase{"device_with_control", 0, "*CTRL?\n"},
                      CycleCase{"commander", ZT_PRIMARY_COMMANDER, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The same for the other resources: a listener thread that cannot
// start, and no free descriptor for the control connection or for the
// commander's accept.

struct ResourceCase {
  const char *name;
  std::function<void()> arm;
  bool exhaustAtAccept;
  friend std::ostream &operator<<(std::ostream &out, const ResourceCase &c) {
    return out << c.name;
  }
};

class ResourceRoundsTest : public AllocationRoundsTest,
                           public ::testing::WithParamInterface<ResourceCase> {
};

TEST_P(ResourceRoundsTest, FailsCleanlyRoundAfterRound) {
  const ResourceCase &row = GetParam();
#ifdef ZT_TEST_UNDER_UBSAN
  if (row.exhaustAtAccept) {
    GTEST_SKIP() << "the undefined-behaviour checks need descriptors of "
                    "their own to inspect memory";
  }
#endif
  constexpr int kRounds = 5;
  for (int r = 0; r < kRounds; ++r) {
    findings_.clear();
    row.arm();
    runRound(false, row.exhaustAtAccept);
    plat::testing::resetFaults();
    ASSERT_TRUE(findings_.clean()) << "round " << r << ": " << findings_.text()
                                   << " (last report: " << Reports::last << ")";
  }
  runRound(true);
  ASSERT_TRUE(findings_.clean()) << "afterwards: " << findings_.text();
  unloadTree();
  expectBack(row.name);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ResourceRoundsTest,
    ::testing::Values(
        ResourceCase{"listener thread does not start",
                     [] { plat::testing::failThreadStartAfter(0); }, false},
        // The data socket is the first socket of an open, the control
        // socket the second.
        ResourceCase{"no descriptor for the control connection",
                     [] { plat::testing::failSocketCreationAfter(1); }, false},
        ResourceCase{"no descriptor for the commander's accept", [] {}, true}),
    [](const auto &info) {
      std::string name = info.param.name;
      for (char &c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

}  // namespace
}  // namespace zt
