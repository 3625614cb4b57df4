// Unloading the module while sessions are open (device sessions with and
// without a control connection, a commander waiting for a client): the
// unload returns, every thread of the driver ends, every connection is
// closed, and a reload starts afresh. Ending the process with sessions open
// ends it cleanly. On Windows this is FreeLibrary, inside whose detach
// notification the loader lock is held.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "platform/thread.h"
#include "tests/seam/seam_fixture.h"
#include "tests/support/process_census.h"

namespace zt::seam {
namespace {

using zt::testing::threadCount;

class ModuleUnloadTest : public SeamFixture {
 protected:
  // Two device sessions with a control connection, one without, and a
  // commander with no client.
  void openSessions() {
    ASSERT_NE(openDevice("127.0.0.1", kControlQuery), nullptr);
    ASSERT_NE(openDevice("localhost", kControlQuery), nullptr);
    ASSERT_NE(openDevice(), nullptr);
    void *commander = nullptr;
    ASSERT_EQ(open(-2, 0, "", nullptr, &commander), ZT_OK)
        << ::testing::PrintToString(module().logs());
    ASSERT_TRUE(instrument().waitForConnections(3, 2, kEventualWaitMs))
        << ::testing::PrintToString(module().logs());
  }
};

// The census settles a little after the unload: a thread that has left the
// module still finishes its exit inside the system. Bounded.
bool threadCountSettlesAt(int expected) {
  for (int i = 0; i < 5000; ++i) {
    if (threadCount() == expected) return true;
    plat::sleepMs(2);
  }
  return threadCount() == expected;
}

TEST_F(ModuleUnloadTest, WithSessionsOpenReturnsAndEndsEveryDriverThread) {
  const int before = threadCount();
  ASSERT_GT(before, 0);
  openSessions();
  EXPECT_GE(threadCount(), before + 4) << "one listener thread per session";

  abandonSessions();
  auto unloaded =
      std::async(std::launch::async, [&] { return module().unload(); });
  ASSERT_EQ(unloaded.wait_for(std::chrono::milliseconds(kEventualWaitMs)),
            std::future_status::ready)
      << "the unload did not return";
  EXPECT_TRUE(unloaded.get()) << module().unloadError();
  EXPECT_TRUE(instrument().waitForConnections(0, 0, kEventualWaitMs))
      << "data " << instrument().openDataConnections() << ", control "
      << instrument().openControlConnections();
  // std::async's own thread has ended by now as well.
  EXPECT_TRUE(threadCountSettlesAt(before))
      << threadCount() << " threads, " << before << " before";
}

// A session closed just before the unload: its listener thread is still
// ending (and freeing the session) while the unload runs.
TEST_F(ModuleUnloadTest, RightAfterACloseReturnsAndEndsTheClosingThread) {
  const int before = threadCount();
  void *s = openDevice("127.0.0.1", kControlQuery);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(instrument().waitForConnections(1, 1, kEventualWaitMs));
  ASSERT_EQ(close(s), ZT_OK);
  auto unloaded =
      std::async(std::launch::async, [&] { return module().unload(); });
  ASSERT_EQ(unloaded.wait_for(std::chrono::milliseconds(kEventualWaitMs)),
            std::future_status::ready)
      << "the unload did not return";
  EXPECT_TRUE(unloaded.get()) << module().unloadError();
  EXPECT_TRUE(instrument().waitForConnections(0, 0, kEventualWaitMs));
  EXPECT_TRUE(threadCountSettlesAt(before))
      << threadCount() << " threads, " << before << " before";
}

TEST_F(ModuleUnloadTest, AReloadAfterAnUnloadWithSessionsWorks) {
  openSessions();
  abandonSessions();
  ASSERT_TRUE(module().unload()) << module().unloadError();
  host::ModuleLoader again(ZT_MODULE_PATH);
  void *s = nullptr;
  ASSERT_EQ(
      again.open(instrument().port(), 0, "127.0.0.1", nullptr, info_.get(), &s),
      ZT_OK);
  const char query[] = "*IDN?\n";
  std::uint32_t count = 0;
  ASSERT_EQ(again.write(s, kTransferTimeoutMs, query, sizeof query - 1, &count),
            ZT_OK);
  char buffer[64];
  std::uint32_t reason = 0;
  ASSERT_EQ(again.read(s, ZT_READ_FLAG_TERM_BYTE, kTransferTimeoutMs, '\n',
                       buffer, sizeof buffer, &count, &reason),
            ZT_OK);
  EXPECT_EQ(std::string(buffer, count), kIdentity);
  EXPECT_EQ(again.close(s), ZT_OK);
}

// The end of the process while sessions are open and their threads run: on
// Windows the system stops those threads before the module hears of it,
// and a teardown that waited for them would never let the process end.
TEST_F(ModuleUnloadTest, ProcessExitWithSessionsOpenIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        openSessions();
        // The instrument's threads are the test's own: ended here, so that
        // only the driver's are left running when the process ends.
        instrument().stop();
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace zt::seam
