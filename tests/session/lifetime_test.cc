// The end of a session's life: its listener thread ends after close (and
// frees the session, which the leak checker of the sanitizer builds sees),
// and unloading the module with sessions still open ends every thread and
// releases every descriptor of the driver before the unload returns.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "host/interface_record.h"
#include "host/module_loader.h"
#include "platform/socket_thread.h"
#include "tests/session/race_host.h"
#include "tests/session/srq_log.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/process_census.h"
#include "tools/sim/client.h"
#include "tools/sim/instrument.h"

namespace zt::testing {
namespace {

enum class Kind {
  kDeviceWaiting,
  kDeviceServing,
  kDeviceControlClosedByInstrument,
  kCommanderIdle,
  kCommanderWithClient,
};

struct LifetimeCase {
  const char *name;
  Kind kind;
};

std::ostream &operator<<(std::ostream &out, const LifetimeCase &c) {
  return out << c.name;
}

class ClosedSessionTable : public DriverFixture,
                           public ::testing::WithParamInterface<LifetimeCase> {
};

TEST_P(ClosedSessionTable, CloseEndsTheSessionsThreadAndConnections) {
  const std::string query(sim::kDefaultControlQuery);
  const Kind kind = GetParam().kind;
  const bool device = kind == Kind::kDeviceWaiting ||
                      kind == Kind::kDeviceServing ||
                      kind == Kind::kDeviceControlClosedByInstrument;
  const std::uint16_t port = device ? 0 : unusedLoopbackPort();
  const std::vector<int> before = threadIds();
  void *session =
      device
          ? openDevice(kind == Kind::kDeviceWaiting ? nullptr : query.c_str())
          : openCommander(port);
  ASSERT_NE(session, nullptr);
  // A listener thread serves a control connection; nothing else has one.
  const bool listens = kind == Kind::kDeviceServing ||
                       kind == Kind::kDeviceControlClosedByInstrument;
  const std::vector<int> added = newThreads(before, threadIds());
  ASSERT_EQ(added.size(), listens ? 1u : 0u)
      << "one listener thread per session with a control connection";

  std::optional<sim::Client> client;
  if (kind == Kind::kCommanderWithClient) {
    client.emplace(port);
    ASSERT_TRUE(client->send("!").ok());
    ASSERT_EQ(read(session, 1).bytes, "!");
  }
  if (kind == Kind::kDeviceControlClosedByInstrument) {
    instrument().closeControl();
    ASSERT_TRUE(instrument().waitFor(
        [](const sim::Recording &r) { return r.openControlConnections == 0; },
        kEventualWait));
  }

  EXPECT_EQ(close(session), ZT_OK);
  if (listens) {
    EXPECT_TRUE(holdsWithin([&] { return !sampleThread(added.front()); },
                            kEventualWait))
        << "the listener thread outlives its session's close";
  }
  if (device) {
    // Close, or the thread on its way out, released every connection.
    EXPECT_TRUE(instrument().waitFor(
        [](const sim::Recording &r) {
          return r.openControlConnections == 0 && r.openDataConnections == 0;
        },
        kEventualWait));
  }
  if (kind == Kind::kDeviceServing) {
    // The thread released the control connection on its way out.
    EXPECT_TRUE(instrument().waitFor(
        [](const sim::Recording &r) { return r.openControlConnections == 0; },
        kEventualWait));
  }
  if (client) {
    // Close released the accepted client's connection too.
    EXPECT_TRUE(client->readUntilClosed().ok());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, ClosedSessionTable,
    ::testing::Values(
        LifetimeCase{"device without control connection", Kind::kDeviceWaiting},
        LifetimeCase{"device serving its control connection",
                     Kind::kDeviceServing},
        LifetimeCase{"device whose control connection the instrument closed",
                     Kind::kDeviceControlClosedByInstrument},
        LifetimeCase{"commander without client", Kind::kCommanderIdle},
        LifetimeCase{"commander with a client", Kind::kCommanderWithClient}),
    [](const ::testing::TestParamInfo<LifetimeCase> &info) {
      return "Case" + std::to_string(info.index);
    });

// ---- unload with sessions open, in a child process

// Exit codes of the child, one per check, so the parent can say which one
// failed.
enum ChildResult {
  kChildOk = 0,
  kChildSetUpFailed = 10,
  kChildUnloadFailed = 11,
  kChildModuleStillMapped = 12,
  kChildThreadsLeft = 13,
  kChildDescriptorsLeft = 14,
  kChildReadersNotAsleep = 15,
  kChildReadSucceeded = 16,
  kChildDescriptorsPerSession = 17,
  kChildThreadsPerSession = 18,
};

const char *describe(int code) {
  switch (code) {
    case kChildSetUpFailed:
      return "opening the sessions failed";
    case kChildUnloadFailed:
      return "the unload failed";
    case kChildModuleStillMapped:
      return "the module is still mapped after unload";
    case kChildThreadsLeft:
      return "threads are left after unload";
    case kChildDescriptorsLeft:
      return "descriptors are left after unload";
    case kChildReadersNotAsleep:
      return "the readers never blocked in the driver";
    case kChildReadSucceeded:
      return "a read ended by the unload reported success";
    case kChildDescriptorsPerSession:
      return "sessions hold descriptors beyond their connections";
    case kChildThreadsPerSession:
      return "threads beyond one per control connection";
    default:
      return "the child failed otherwise (a sanitizer report?)";
  }
}

#define CHILD_CHECK(condition, code)                                        \
  do {                                                                      \
    if (!(condition)) {                                                     \
      std::fprintf(stderr, "child: %s (%s)\n", describe(code), #condition); \
      return code;                                                          \
    }                                                                       \
  } while (0)

// Opens sessions of every kind (two serving control connections, one of
// which has just served a request), closes one, and unloads the module with
// the rest still open.
int unloadWithOpenSessions() {
  const int descriptors = descriptorCount();
  {
    sim::Instrument instrument;
    instrument.start();
    const int threadsWithInstrument = threadCount();
    std::optional<sim::Client> client;
    {
      host::ModuleLoader module(ZT_MODULE_PATH);
      host::InterfaceRecord info;
      const std::string query(sim::kDefaultControlQuery);
      auto openDevice = [&](const char *controlQuery) -> void * {
        void *s = nullptr;
        return module.open(instrument.port(), 0, "127.0.0.1", controlQuery,
                           info.get(), &s) == ZT_OK
                   ? s
                   : nullptr;
      };
      auto openCommander = [&](std::uint16_t port) -> void * {
        void *s = nullptr;
        return module.open(ZT_PRIMARY_COMMANDER, port, nullptr, nullptr,
                           info.get(), &s) == ZT_OK
                   ? s
                   : nullptr;
      };
      // Closed first: the instrument serves notices on the control
      // connection accepted last that is still open.
      void *closed = openDevice(query.c_str());
      CHILD_CHECK(closed && module.close(closed) == ZT_OK, kChildSetUpFailed);
      void *serving1 = openDevice(query.c_str());
      void *serving2 = openDevice(query.c_str());
      void *waiting = openDevice(nullptr);
      const std::uint16_t port = unusedLoopbackPort();
      void *commander = openCommander(port);
      void *idleCommander = openCommander(unusedLoopbackPort());
      CHILD_CHECK(serving1 && serving2 && waiting && commander && idleCommander,
                  kChildSetUpFailed);

      SrqLog::clear();
      CHILD_CHECK(module.installSrq(serving2, SrqLog::handler(), 2) == ZT_OK,
                  kChildSetUpFailed);
      instrument.sendControl("SRQ");
      CHILD_CHECK(SrqLog::waitForCalls(1), kChildSetUpFailed);

      client.emplace(port);
      CHILD_CHECK(client->send("!").ok(), kChildSetUpFailed);
      char byte = 0;
      std::uint32_t count = 0, reason = 0;
      CHILD_CHECK(module.read(commander, 0, 10000, 0, &byte, 1, &count,
                              &reason) == ZT_OK &&
                      byte == '!',
                  kChildSetUpFailed);
      CHILD_CHECK(module.unload(), kChildUnloadFailed);
      CHILD_CHECK(!moduleMapped(ZT_MODULE_PATH), kChildModuleStillMapped);
      // Joined threads may stay listed for a moment after the join.
      CHILD_CHECK(
          holdsWithin([&] { return threadCount() == threadsWithInstrument; },
                      std::chrono::seconds(10)),
          kChildThreadsLeft);
    }
    client.reset();
    instrument.stop();
  }
  CHILD_CHECK(descriptorCount() == descriptors, kChildDescriptorsLeft);
  return kChildOk;
}

// Host threads (in C) blocked in reads of a device session without data,
// of a commander session waiting for a client, and of a commander session
// whose client is silent; on each session one read waits for data or a
// client and the others wait for their turn. Unload must wake them all and
// wait until they have left the module before it goes.
int unloadWithBlockedReads() {
  sim::Instrument instrument;
  instrument.start();
  const int threadsWithInstrument = threadCount();
  std::optional<sim::Client> client;
  constexpr int kPerSession = 3;
  ZtBlockedReader readers[3 * kPerSession] = {};
  {
    host::ModuleLoader module(ZT_MODULE_PATH);
    host::InterfaceRecord info;
    void *device = nullptr, *waiting = nullptr, *served = nullptr;
    const std::uint16_t servedPort = unusedLoopbackPort();
    CHILD_CHECK(
        module.open(instrument.port(), 0, "127.0.0.1", nullptr, info.get(),
                    &device) == ZT_OK &&
            module.open(ZT_PRIMARY_COMMANDER, unusedLoopbackPort(), nullptr,
                        nullptr, info.get(), &waiting) == ZT_OK &&
            module.open(ZT_PRIMARY_COMMANDER, servedPort, nullptr, nullptr,
                        info.get(), &served) == ZT_OK,
        kChildSetUpFailed);
    client.emplace(servedPort);
    CHILD_CHECK(client->send("!\n").ok(), kChildSetUpFailed);
    char byte[2] = {};
    std::uint32_t count = 0, reason = 0;
    CHILD_CHECK(
        module.read(served, 0, 10000, 0, byte, 2, &count, &reason) == ZT_OK,
        kChildSetUpFailed);
    void *sessions[3] = {device, waiting, served};
    for (int i = 0; i < 3 * kPerSession; ++i) {
      readers[i].table = &module.table();
      readers[i].session = sessions[i / kPerSession];
    }
    CHILD_CHECK(ztStartBlockedReaders(readers, 3 * kPerSession) == 0,
                kChildSetUpFailed);
    CHILD_CHECK(holdsWithin(
                    [&] {
                      for (auto &b : readers) {
                        const int tid =
                            __atomic_load_n(&b.tid, __ATOMIC_ACQUIRE);
                        if (tid == 0 || !threadSleeps(tid)) return false;
                      }
                      return true;
                    },
                    std::chrono::seconds(10)),
                kChildReadersNotAsleep);
    CHILD_CHECK(module.unload(), kChildUnloadFailed);
    CHILD_CHECK(!moduleMapped(ZT_MODULE_PATH), kChildModuleStillMapped);
  }
  // The readers returned before the module went, or this join would never
  // end (or the process would have died in unmapped code).
  ztJoinBlockedReaders(readers, 3 * kPerSession);
  for (const auto &b : readers) {
    CHILD_CHECK(b.status != ZT_OK, kChildReadSucceeded);
  }
  CHILD_CHECK(
      holdsWithin([&] { return threadCount() == threadsWithInstrument; },
                  std::chrono::seconds(10)),
      kChildThreadsLeft);
  client.reset();
  instrument.stop();
  return kChildOk;
}

// What a session holds while open: one descriptor per connection (the
// data socket, and the control socket when there is one) and one thread
// per control connection, where that thread waits for its connection to be
// readable (Windows) one thread per control connection that has had a
// notice, plus the watchers of the rest; nothing else, also after service
// requests, device clears and SRQ handlers. The instrument runs in this process
// too, so its own end of each connection is taken off the count.
int sessionsHoldOnlyTheirConnections() {
  constexpr int kPlain = 12;
  constexpr int kWithControl = 6;
  sim::Instrument instrument;
  instrument.start();
  host::ModuleLoader module(ZT_MODULE_PATH);
  host::InterfaceRecord info;
  const std::string query(sim::kDefaultControlQuery);
  auto openDevice = [&](const char *controlQuery) -> void * {
    void *s = nullptr;
    return module.open(instrument.port(), 0, "127.0.0.1", controlQuery,
                       info.get(), &s) == ZT_OK
               ? s
               : nullptr;
  };
  auto instrumentsOwn = [&] {
    int own = 0;
    instrument.waitFor(
        [&](const sim::Recording &r) {
          own = r.openDataConnections + r.openControlConnections;
          return true;
        },
        std::chrono::seconds(10));
    return own;
  };
  const int threads = threadCount();
  // Whatever a first open sets up once for the module is not a session's.
  void *first = openDevice(query.c_str());
  CHILD_CHECK(first && module.close(first) == ZT_OK, kChildSetUpFailed);
  CHILD_CHECK(instrument.waitFor(
                  [](const sim::Recording &r) {
                    return r.openDataConnections == 0 &&
                           r.openControlConnections == 0;
                  },
                  std::chrono::seconds(10)),
              kChildSetUpFailed);
  CHILD_CHECK(holdsWithin([&] { return threadCount() == threads; },
                          std::chrono::seconds(10)),
              kChildThreadsLeft);
  const int descriptors = descriptorCount();

  std::vector<void *> sessions;
  for (int i = 0; i < kPlain + kWithControl; ++i) {
    void *s = openDevice(i % 3 == 2 ? query.c_str() : nullptr);
    CHILD_CHECK(s != nullptr, kChildSetUpFailed);
    sessions.push_back(s);
  }
  CHILD_CHECK(instrument.waitFor(
                  [](const sim::Recording &r) {
                    return r.openDataConnections == kPlain + kWithControl &&
                           r.openControlConnections == kWithControl;
                  },
                  std::chrono::seconds(10)),
              kChildSetUpFailed);
  // The notices below all go to the instrument's latest control
  // connection: one session is notified.
  auto threadsFor = [](int notified) {
    if (!plat::kThreadWaitsForReadable) return kWithControl;
    return (kWithControl + plat::kSocketsPerWatcher - 1) /
               plat::kSocketsPerWatcher +
           notified;
  };
  auto check = [&](int notified) -> int {
    CHILD_CHECK(descriptorCount() - descriptors - instrumentsOwn() ==
                    kPlain + 2 * kWithControl,
                kChildDescriptorsPerSession);
    CHILD_CHECK(threadCount() - threads == threadsFor(notified),
                kChildThreadsPerSession);
    return kChildOk;
  };
  if (const int r = check(0); r != kChildOk) return r;

  // Handlers on every session; service requests and device clears on the
  // control connections.
  SrqLog::clear();
  for (void *s : sessions) {
    CHILD_CHECK(module.installSrq(s, SrqLog::handler(), 1) == ZT_OK,
                kChildSetUpFailed);
  }
  for (int i = 0; i < kWithControl; ++i) {
    instrument.sendControl("SRQ");
    CHILD_CHECK(SrqLog::waitForCalls(static_cast<std::size_t>(i) + 1),
                kChildSetUpFailed);
  }
  instrument.sendControl("DCL\n");
  if (const int r = check(1); r != kChildOk) return r;

  for (void *s : sessions) {
    CHILD_CHECK(module.close(s) == ZT_OK, kChildSetUpFailed);
  }
  CHILD_CHECK(instrument.waitFor(
                  [](const sim::Recording &r) {
                    return r.openDataConnections == 0 &&
                           r.openControlConnections == 0;
                  },
                  std::chrono::seconds(10)),
              kChildDescriptorsLeft);
  CHILD_CHECK(holdsWithin([&] { return threadCount() == threads; },
                          std::chrono::seconds(10)),
              kChildThreadsLeft);
  CHILD_CHECK(descriptorCount() == descriptors, kChildDescriptorsLeft);
  CHILD_CHECK(module.unload(), kChildUnloadFailed);
  instrument.stop();
  return kChildOk;
}

#undef CHILD_CHECK

// Runs body in a child process, bounded; its exit code, or a test failure.
void runInChild(int (*body)()) {
  const ChildEnd end = zt::testing::runInChild(body, std::chrono::seconds(60));
  ASSERT_TRUE(end.started) << "no child process";
  ASSERT_TRUE(end.finished) << "the child did not finish: the unload hangs";
  ASSERT_TRUE(end.exited) << "the child died of signal " << end.signal;
  EXPECT_EQ(end.code, 0) << describe(end.code);
}

TEST(UnloadTest, EndsEveryThreadAndReleasesEveryDescriptor) {
  runInChild(unloadWithOpenSessions);
}

TEST(UnloadTest, WakesBlockedReadsAndWaitsForThemToLeave) {
  runInChild(unloadWithBlockedReads);
}

TEST(SessionCostTest, OnlyConnectionsHoldDescriptorsAndOnlyControlAThread) {
  runInChild(sessionsHoldOnlyTheirConnections);
}

}  // namespace
}  // namespace zt::testing
