// Many sessions with a control connection in one loaded module. Where a
// thread is dear (a 32-bit Windows process), a listener thread starts only
// once its control connection first has something to read: idle sessions
// cost a few watcher threads between them, the first notice after an idle
// spell still reaches its handler, and closing them all ends every thread.
// Where threads start at once the same test counts one thread a session.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/socket_thread.h"
#include "tests/session/srq_log.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/process_census.h"

namespace zt::testing {
namespace {

constexpr int kSessions = 100;

class ManyListenersTest : public DriverFixture {
 protected:
  sim::InstrumentOptions instrumentOptions() const override {
    sim::InstrumentOptions o;
    o.record = false;
    o.maxConnections = 2 * kSessions + 16;
    return o;
  }
};

// The threads kSessions idle control sessions add, and with one notified.
std::size_t threadsFor(int notified) {
  if (!plat::kThreadWaitsForReadable) return kSessions;
  const int watchers =
      (kSessions + plat::kSocketsPerWatcher - 1) / plat::kSocketsPerWatcher;
  return static_cast<std::size_t>(watchers + notified);
}

TEST_F(ManyListenersTest, IdleSessionsCostFewThreadsAndNoticesStillArrive) {
  SrqLog::clear();
  const std::vector<int> before = threadIds();
  const std::string query(sim::kDefaultControlQuery);
  std::vector<void *> sessions;
  for (int i = 0; i < kSessions; ++i) {
    void *s = openDevice(query.c_str());
    ASSERT_NE(s, nullptr) << "session " << i;
    ASSERT_EQ(module().installSrq(s, SrqLog::handler(),
                                  static_cast<std::uintptr_t>(i + 1)),
              ZT_OK);
    sessions.push_back(s);
  }
  ASSERT_TRUE(instrument().waitFor(
      [](const sim::Recording &r) {
        return r.openControlConnections == kSessions;
      },
      kEventualWait));
  // Traffic on a data connection meanwhile; the control connections stay
  // idle.
  ASSERT_EQ(write(sessions.front(), "*IDN?\n"), ZT_OK);
  ASSERT_EQ(readExactly(sessions.front(), sim::kIdnReply.size()),
            sim::kIdnReply);
  EXPECT_EQ(newThreads(before, threadIds()).size(), threadsFor(0));

  // The instrument's latest control connection is the last session's; it
  // has been idle since its open.
  const auto last = static_cast<std::uintptr_t>(kSessions);
  instrument().sendControl("SRQ");
  ASSERT_TRUE(SrqLog::waitForCalls(1));
  EXPECT_EQ(SrqLog::calls(), std::vector<std::uintptr_t>{last});
  EXPECT_TRUE(holdsWithin(
      [&] { return newThreads(before, threadIds()).size() == threadsFor(1); },
      kEventualWait))
      << newThreads(before, threadIds()).size() << " threads added";
  // The next one is served by the same thread, in order.
  instrument().sendControl("SRQ");
  ASSERT_TRUE(SrqLog::waitForCalls(2));
  EXPECT_EQ(SrqLog::calls(), (std::vector<std::uintptr_t>{last, last}));
  EXPECT_EQ(newThreads(before, threadIds()).size(), threadsFor(1));

  for (void *s : sessions) ASSERT_EQ(close(s), ZT_OK);
  EXPECT_TRUE(instrument().waitFor(
      [](const sim::Recording &r) {
        return r.openControlConnections == 0 && r.openDataConnections == 0;
      },
      kEventualWait));
  EXPECT_TRUE(holdsWithin(
      [&] { return newThreads(before, threadIds()).empty(); }, kEventualWait))
      << newThreads(before, threadIds()).size() << " threads left";
  EXPECT_EQ(SrqLog::calls().size(), 2u);
}

}  // namespace
}  // namespace zt::testing
