// The per-call entries through the loaded module's table: what they answer
// without a tree and for handles that are not live, what close releases,
// and close racing with a call that is blocked inside the same session.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/syscall.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/driver_fixture.h"
#include "tests/support/process_census.h"
#include "tools/sim/client.h"

namespace zt::testing {
namespace {

using namespace std::chrono_literals;

// ---- One row per entry: how to call it on a handle, with out-words that
// must stay as the test filled them, and its report for a dead handle.

struct EntryCase {
  const char *name;
  const char *invalidReport;
  std::function<std::int32_t(host::ModuleLoader &, void *handle,
                             std::uint32_t *words)>
      call;
  friend std::ostream &operator<<(std::ostream &out, const EntryCase &c) {
    return out << c.name;
  }
};

constexpr std::uint32_t kUntouched = 0xDEADBEEF;

const EntryCase kEntries[] = {
    {"write", "ERROR, ztsocketsocket_write, Invalid session!",
     [](host::ModuleLoader &m, void *h, std::uint32_t *w) {
       return m.write(h, 100, "x", 1, &w[0]);
     }},
    {"read", "ERROR, ztsocketsocket_read, Invalid session!",
     [](host::ModuleLoader &m, void *h, std::uint32_t *w) {
       return m.read(h, 0, 100, 0, &w[2], 4, &w[0], &w[1]);
     }},
    {"docmd", "ERROR, ztsocketsocket_docmd, Invalid session!",
     [](host::ModuleLoader &m, void *h, std::uint32_t *w) {
       return m.docmd(h, 100, ZT_CMD_INTERFACE_TYPE, 4, &w[0]);
     }},
    {"installSrq", "ERROR, ztsocketGpibInstallSrq, Invalid session!",
     [](host::ModuleLoader &m, void *h, std::uint32_t *) {
       return m.installSrq(h, nullptr, 0);
     }},
    {"close", "ERROR, ztsocketsocket_close, Invalid Session!",
     [](host::ModuleLoader &m, void *h, std::uint32_t *) {
       return m.close(h);
     }},
};

void expectUntouched(const std::uint32_t (&words)[4]) {
  for (std::uint32_t w : words) EXPECT_EQ(w, kUntouched);
}

// A freshly loaded module has no tree: 4, nothing reported, nothing written.
class NoTreeEntryTest : public DriverFixture,
                        public ::testing::WithParamInterface<EntryCase> {};

TEST_P(NoTreeEntryTest, AnswersBadSessionSilently) {
  std::uint32_t words[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
  std::uint32_t bogus[64] = {};
  EXPECT_EQ(GetParam().call(module(), bogus, words), ZT_BAD_SESSION);
  expectUntouched(words);
  EXPECT_TRUE(logs().empty()) << ::testing::PrintToString(logs());
}

INSTANTIATE_TEST_SUITE_P(Entries, NoTreeEntryTest,
                         ::testing::ValuesIn(kEntries));

// With a tree, a handle that is not live gets the entry's report and 4,
// whether it was never a session or is one that was closed.
enum class DeadHandle { kNeverOpened, kClosed };

class DeadHandleTest
    : public DriverFixture,
      public ::testing::WithParamInterface<std::tuple<EntryCase, DeadHandle>> {
};

TEST_P(DeadHandleTest, ReportsAndAnswersBadSession) {
  const auto &[entry, kind] = GetParam();
  void *live = openDevice();  // the tree exists from here on
  ASSERT_NE(live, nullptr);
  std::uint32_t bogus[64] = {};
  void *handle = bogus;
  if (kind == DeadHandle::kClosed) {
    handle = openDevice();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(close(handle), ZT_OK);
  }
  clearLogs();
  std::uint32_t words[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
  EXPECT_EQ(entry.call(module(), handle, words), ZT_BAD_SESSION);
  expectUntouched(words);
  EXPECT_EQ(logs(), std::vector<std::string>{reportText(entry.invalidReport)});
  // The live session is not disturbed.
  ASSERT_EQ(write(live, "ECHO ok\n"), ZT_OK);
  EXPECT_EQ(readExactly(live, 3), "ok\n");
}

INSTANTIATE_TEST_SUITE_P(
    Entries, DeadHandleTest,
    ::testing::Combine(::testing::ValuesIn(kEntries),
                       ::testing::Values(DeadHandle::kNeverOpened,
                                         DeadHandle::kClosed)),
    [](const ::testing::TestParamInfo<DeadHandleTest::ParamType> &info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == DeadHandle::kClosed ? "_closed"
                                                             : "_neverOpened");
    });

// ---- What close releases.

using CloseTest = DriverFixture;

TEST_F(CloseTest, ReleasesTheCommanderPortForTheNextCommander) {
  const std::uint16_t port = unusedLoopbackPort();
  void *first = openCommander(port);
  ASSERT_NE(first, nullptr);
  void *second = nullptr;
  EXPECT_NE(open(ZT_PRIMARY_COMMANDER, port, nullptr, nullptr, &second), ZT_OK)
      << "the port is taken while the first commander listens";
  EXPECT_EQ(second, nullptr);
  ASSERT_EQ(close(first), ZT_OK);
  EXPECT_THROW(sim::Client{port}, std::system_error) << "nobody listens now";
  void *third = openCommander(port);
  ASSERT_NE(third, nullptr);
  EXPECT_NO_THROW(sim::Client{port});
}

TEST_F(CloseTest, ReleasesDataAndControlConnections) {
  void *session = openDevice("*CTRL?\n");
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(instrument().waitFor(
      [](const sim::Recording &r) {
        return r.openDataConnections == 1 && r.openControlConnections == 1;
      },
      kEventualWait));
  EXPECT_EQ(close(session), ZT_OK);
  EXPECT_TRUE(instrument().waitFor(
      [](const sim::Recording &r) {
        return r.openDataConnections == 0 && r.openControlConnections == 0;
      },
      kEventualWait));
}

// ---- Close while another host thread is blocked inside a call on the same
// session with no deadline: the call is woken and fails, close waits until
// it has left and then answers 0.

// Whether thread tid of this process sits in a poll-family system call,
// which is where a call that waits for the socket blocks (on Windows, where
// no system call can be seen: whether it sleeps).
bool blockedInPoll(long tid) {
#ifdef _WIN32
  return threadSleeps(static_cast<int>(tid));
#else
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return false;  // "running", or no such thread
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
#endif
}

// Waits (bounded) until thread *tid has published itself and is blocked.
bool waitUntilBlocked(const std::atomic<long> &tid) {
  const auto deadline = std::chrono::steady_clock::now() + kEventualWait;
  while (std::chrono::steady_clock::now() < deadline) {
    const long t = tid.load();
    if (t != 0 && blockedInPoll(t)) return true;
    std::this_thread::yield();
  }
  return false;
}

struct BlockedCallCase {
  const char *name;
  // Runs the blocking call on session and returns its status.
  std::function<std::int32_t(host::ModuleLoader &, void *session)> call;
  friend std::ostream &operator<<(std::ostream &out, const BlockedCallCase &c) {
    return out << c.name;
  }
};

// The instrument reads nothing and takes little, so a large write blocks.
class CloseRaceTest : public DriverFixture,
                      public ::testing::WithParamInterface<BlockedCallCase> {
 protected:
  sim::InstrumentOptions instrumentOptions() const override {
    sim::InstrumentOptions options;
    options.receiveBuffer = 4096;
    return options;
  }
};

TEST_P(CloseRaceTest, CloseWakesTheCallAndWaitsForIt) {
  void *session = openDevice();
  ASSERT_NE(session, nullptr);
  instrument().stopReading(true);
  std::atomic<long> callerTid{0};
  std::promise<std::int32_t> callStatus;
  std::future<std::int32_t> callDone = callStatus.get_future();
  std::thread caller([&] {
    callerTid = currentThreadId();
    callStatus.set_value(GetParam().call(module(), session));
  });
  const bool blocked = waitUntilBlocked(callerTid);
  EXPECT_TRUE(blocked) << "the call never blocked";

  std::future<std::int32_t> closeDone =
      std::async(std::launch::async, [&] { return close(session); });
  const bool closed =
      closeDone.wait_for(kEventualWait) == std::future_status::ready;
  EXPECT_TRUE(closed) << "close did not return while the call was blocked";
  if (!closed) {
    // Let the call end by itself, so that nothing here outlives the test.
    instrument().stopReading(false);
    instrument().sendRaw("unblock");
  }
  EXPECT_EQ(closeDone.get(), ZT_OK);
  // The call had left the session before close freed it (the sanitizer
  // builds would see a use after free otherwise); it returns soon after.
  ASSERT_EQ(callDone.wait_for(kEventualWait), std::future_status::ready);
  EXPECT_NE(callDone.get(), ZT_OK);
  caller.join();
  // Reading again, the instrument notices the connection's end.
  instrument().stopReading(false);
  EXPECT_TRUE(instrument().waitFor(
      [](const sim::Recording &r) { return r.openDataConnections == 0; },
      kEventualWait));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CloseRaceTest,
    ::testing::Values(BlockedCallCase{"read",
                                      [](host::ModuleLoader &m, void *s) {
                                        char buffer[16];
                                        std::uint32_t count = 0, reason = 0;
                                        const std::int32_t status = m.read(
                                            s, 0, 0, 0, buffer, sizeof buffer,
                                            &count, &reason);
                                        EXPECT_EQ(reason, 0u);
                                        return status;
                                      }},
                      BlockedCallCase{
                          "write", [](host::ModuleLoader &m, void *s) {
                            const std::string bulk(64 << 20, 'w');
                            std::uint32_t count = 0;
                            return m.write(
                                s, 0, bulk.data(),
                                static_cast<std::int32_t>(bulk.size()), &count);
                          }}));

// ---- Handler removal.

TEST_F(CloseTest, NullHandlerIsAccepted) {
  void *session = openDevice();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(module().installSrq(session, nullptr, 0), ZT_OK);
  EXPECT_TRUE(logs().empty()) << ::testing::PrintToString(logs());
}

}  // namespace
}  // namespace zt::testing
