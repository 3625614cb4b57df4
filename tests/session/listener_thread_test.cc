// The listener thread through the loaded module: the host's SRQ handler as
// the instrument's service requests call it, handlers that call back into
// the driver, and how the thread behaves once the instrument has closed the
// control connection.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/socket_thread.h"
#include "tests/session/control_feed.h"
#include "tests/session/srq_log.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/process_census.h"

namespace zt::testing {
namespace {

// The session's listener thread: the one thread open added or, where the
// thread waits for its control connection to be readable, the one thread
// added since open once something came on it. 0 when there is none yet.
int listenerSince(const std::vector<int> &afterOpen) {
  int found = 0;
  holdsWithin(
      [&] {
        const std::vector<int> added = newThreads(afterOpen, threadIds());
        if (added.size() == 1) found = added.front();
        return found != 0;
      },
      kEventualWait);
  return found;
}

// A device session with a control connection, and the driver's end of that
// connection found for the feed.
class ListenerTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    SrqLog::clear();
    beforeOpen_ = threadIds();
    session_ = openDevice(query_.c_str());
    ASSERT_NE(session_, nullptr);
    afterOpen_ = threadIds();
    const std::vector<int> added = newThreads(beforeOpen_, afterOpen_);
    if (plat::kThreadWaitsForReadable) {
      // A watcher for the first control connection, no listener yet.
      ASSERT_EQ(added.size(), 1u) << "one watcher";
    } else {
      ASSERT_EQ(added.size(), 1u) << "open starts one listener thread";
      listener_ = added.front();
    }
    feed_.emplace(instrument());
    ASSERT_TRUE(feed_->attach()) << "no control connection";
  }

  // The listener thread, once the control connection has had something.
  int listener() {
    if (listener_ == 0) listener_ = listenerSince(afterOpen_);
    return listener_;
  }

  std::string query_{sim::kDefaultControlQuery};
  void *session_ = nullptr;
  std::vector<int> beforeOpen_;
  std::vector<int> afterOpen_;
  int listener_ = 0;
  std::optional<ControlFeed> feed_;  // once the instrument runs
};

TEST_F(ListenerTest, ServiceRequestCallsTheHandlerWithItsData) {
  ASSERT_EQ(module().installSrq(session_, SrqLog::handler(), 0xC0FFEE), ZT_OK);
  ASSERT_TRUE(feed_->deliver("SRQ"));
  ASSERT_TRUE(feed_->settle());
  EXPECT_EQ(SrqLog::calls(), std::vector<std::uintptr_t>{0xC0FFEE});

  // A second installation replaces handler and data together.
  ASSERT_EQ(module().installSrq(session_, SrqLog::handler(), 0xBEE), ZT_OK);
  ASSERT_TRUE(feed_->deliver("SRQ"));
  ASSERT_TRUE(feed_->settle());
  EXPECT_EQ(SrqLog::calls(), (std::vector<std::uintptr_t>{0xC0FFEE, 0xBEE}));
}

TEST_F(ListenerTest, WithoutHandlerNothingIsCalledAndServingGoesOn) {
  ASSERT_TRUE(feed_->deliver("SRQ"));
  ASSERT_TRUE(feed_->settle());
  ASSERT_EQ(module().installSrq(session_, SrqLog::handler(), 7), ZT_OK);
  ASSERT_TRUE(feed_->deliver("SRQ"));
  ASSERT_TRUE(feed_->settle());
  EXPECT_EQ(SrqLog::calls(), std::vector<std::uintptr_t>{7});
}

TEST_F(ListenerTest, RemovedHandlerIsNotCalled) {
  ASSERT_EQ(module().installSrq(session_, SrqLog::handler(), 7), ZT_OK);
  ASSERT_EQ(module().installSrq(session_, nullptr, 0), ZT_OK);
  ASSERT_TRUE(feed_->deliver("SRQ"));
  ASSERT_TRUE(feed_->settle());
  EXPECT_TRUE(SrqLog::calls().empty());
}

// Closed before anything came on the control connection, and closed after
// a notice (when the listener thread runs wherever it waits for one): every
// thread the session added ends.
TEST_F(ListenerTest, CloseRemovesTheHandlerAndEndsTheServingThread) {
  ASSERT_EQ(module().installSrq(session_, SrqLog::handler(), 7), ZT_OK);
  ASSERT_EQ(close(session_), ZT_OK);
  EXPECT_TRUE(
      holdsWithin([&] { return newThreads(beforeOpen_, threadIds()).empty(); },
                  kEventualWait))
      << "a thread of a closed session still runs";
  EXPECT_TRUE(SrqLog::calls().empty());
}

TEST_F(ListenerTest, CloseAfterANoticeEndsTheListenerThread) {
  ASSERT_TRUE(feed_->deliver("SRQ"));
  ASSERT_TRUE(feed_->settle());
  const int listener = this->listener();
  ASSERT_NE(listener, 0) << "no listener thread after a notice";
  ASSERT_EQ(close(session_), ZT_OK);
  EXPECT_TRUE(
      holdsWithin([&] { return !sampleThread(listener); }, kEventualWait))
      << "the listener thread of a closed session still runs";
  EXPECT_TRUE(
      holdsWithin([&] { return newThreads(beforeOpen_, threadIds()).empty(); },
                  kEventualWait));
}

// A listener thread exists only to serve a control connection, and is
// raised once it does; a session without one adds no thread at all.
struct PriorityCase {
  const char *name;
  bool controlConnection;
};

std::ostream &operator<<(std::ostream &out, const PriorityCase &c) {
  return out << c.name;
}

class ListenerPriority : public DriverFixture,
                         public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(ListenerPriority, RaisedOnlyWhileServing) {
  const std::string query(sim::kDefaultControlQuery);
  const std::vector<int> before = threadIds();
  void *session =
      openDevice(GetParam().controlConnection ? query.c_str() : nullptr);
  ASSERT_NE(session, nullptr);
  std::vector<int> added = newThreads(before, threadIds());
  if (GetParam().controlConnection && plat::kThreadWaitsForReadable) {
    // The thread starts with the first notice; open added its watcher.
    const std::vector<int> afterOpen = threadIds();
    instrument().sendControl("unknown notice\n");
    const int listener = listenerSince(afterOpen);
    ASSERT_NE(listener, 0) << "no listener thread after a notice";
    added = {listener};
  }
  const auto self = sampleThread(currentThreadId());
  ASSERT_TRUE(self.has_value());
  const std::string warning =
      "WARNING:  Session::staticIntrThread, could not raise my priority!\n";
  if (GetParam().controlConnection) {
    ASSERT_EQ(added.size(), 1u);
    // Raised, or where the system refuses the raise, the host is told.
    EXPECT_TRUE(holdsWithin(
        [&] {
          const auto listener = sampleThread(added.front());
          return (listener && listener->nice < self->nice) || logged(warning);
        },
        kEventualWait));
  } else {
    // Nothing to listen to: no thread, and no SRQ handler is refused.
    EXPECT_TRUE(added.empty()) << added.size() << " threads added";
    EXPECT_EQ(module().installSrq(session, SrqLog::handler(), 7), ZT_OK);
    ASSERT_EQ(write(session, "*IDN?\n"), ZT_OK);
    ASSERT_EQ(readExactly(session, sim::kIdnReply.size()), sim::kIdnReply);
    EXPECT_TRUE(newThreads(before, threadIds()).empty());
    EXPECT_FALSE(logged(warning));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, ListenerPriority,
    ::testing::Values(PriorityCase{"with a control connection", true},
                      PriorityCase{"without a control connection", false}),
    [](const ::testing::TestParamInfo<PriorityCase> &info) {
      return "Case" + std::to_string(info.index);
    });

// Once the instrument has closed the control connection nothing more can
// come on it: the thread must block until shutdown instead of looking at
// the dead connection over and over.
TEST_F(ListenerTest, ClosedControlConnectionLeavesTheThreadIdle) {
  ASSERT_EQ(module().installSrq(session_, SrqLog::handler(), 7), ZT_OK);
  instrument().closeControl();
  ASSERT_TRUE(instrument().waitFor(
      [](const sim::Recording &r) { return r.openControlConnections == 0; },
      kEventualWait));
  // Idle means: asleep (where the system tells the state), and no
  // processor time gained across a round trip on
  // the data connection (during which a thread that polled the dead
  // connection would run). Checked until it holds, so that the thread may
  // first take in the end of the connection.
  const bool idle = holdsWithin(
      [&] {
        const auto first = sampleThread(listener());
        std::string reply;
        if (write(session_, "*IDN?\n") != ZT_OK) return false;
        reply = readExactly(session_, sim::kIdnReply.size());
        const auto second = sampleThread(listener());
        return reply == sim::kIdnReply && first && second &&
               (second->state == 'S' || second->state == '?') &&
               first->cpuNs == second->cpuNs;
      },
      kEventualWait);
  EXPECT_TRUE(idle) << "the listener thread keeps running on a closed "
                       "control connection";

  const int before = threadCount();
  ASSERT_EQ(close(session_), ZT_OK);
  EXPECT_TRUE(
      holdsWithin([&] { return threadCount() < before; }, kEventualWait));
  EXPECT_TRUE(SrqLog::calls().empty());
}

// ---- handlers that call back into the driver

enum class Reentry {
  kDocmdOnOwnSession,
  kInstallSrqOnOwnSession,
  kWriteOnOwnSession
};

struct ReentryCase {
  const char *name;
  Reentry action;
};

std::ostream &operator<<(std::ostream &out, const ReentryCase &c) {
  return out << c.name;
}

// What the re-entering handler needs and what it found; the handler runs
// on the listener thread, the test waits for it on its own.
struct ReentryContext {
  host::ModuleLoader *module = nullptr;
  void *session = nullptr;
  Reentry action = Reentry::kDocmdOnOwnSession;

  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::int32_t> status;
  std::uint32_t value = 0;
};

void reenteringHandler(std::uintptr_t data) {
  auto *ctx = reinterpret_cast<ReentryContext *>(data);
  std::int32_t status = -1;
  std::uint32_t value = 0;
  switch (ctx->action) {
    case Reentry::kDocmdOnOwnSession:
      status = ctx->module->docmd(ctx->session, 1000, ZT_CMD_SESSION_KIND,
                                  sizeof value, &value);
      break;
    case Reentry::kInstallSrqOnOwnSession:
      status = ctx->module->installSrq(ctx->session, SrqLog::handler(), 42);
      break;
    case Reentry::kWriteOnOwnSession: {
      std::uint32_t count = 0;
      status = ctx->module->write(ctx->session, 1000, "*IDN?\n", 6, &count);
      value = count;
      break;
    }
  }
  // Notified under the lock: once the test sees the result it may end and
  // take ctx with it.
  std::lock_guard<std::mutex> hold(ctx->mutex);
  ctx->status = status;
  ctx->value = value;
  ctx->done.notify_all();
}

class ReentryTable : public ListenerTest,
                     public ::testing::WithParamInterface<ReentryCase> {};

TEST_P(ReentryTable, HandlerCallingIntoTheDriverCompletes) {
  ReentryContext ctx;
  ctx.module = &module();
  ctx.session = session_;
  ctx.action = GetParam().action;
  ASSERT_EQ(module().installSrq(session_, &reenteringHandler,
                                reinterpret_cast<std::uintptr_t>(&ctx)),
            ZT_OK);
  instrument().sendControl("SRQ");
  {
    std::unique_lock<std::mutex> hold(ctx.mutex);
    ASSERT_TRUE(ctx.done.wait_for(hold, kEventualWait, [&] {
      return ctx.status.has_value();
    })) << "the handler did not come back from the driver";
    EXPECT_EQ(*ctx.status, ZT_OK);
  }
  switch (ctx.action) {
    case Reentry::kDocmdOnOwnSession:
      EXPECT_EQ(ctx.value, 2u) << "a device session answers 2";
      break;
    case Reentry::kInstallSrqOnOwnSession:
      // The handler it installed is the one the next request calls.
      ASSERT_TRUE(feed_->attach());
      ASSERT_TRUE(feed_->deliver("SRQ"));
      ASSERT_TRUE(feed_->settle());
      EXPECT_EQ(SrqLog::calls(), std::vector<std::uintptr_t>{42});
      break;
    case Reentry::kWriteOnOwnSession:
      EXPECT_EQ(ctx.value, 6u);
      EXPECT_EQ(readExactly(session_, sim::kIdnReply.size()), sim::kIdnReply);
      break;
  }
  // ctx lives on this stack: no later request may reach it.
  ASSERT_EQ(module().installSrq(session_, nullptr, 0), ZT_OK);
  ASSERT_TRUE(feed_->attach());
  ASSERT_TRUE(feed_->settle());
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, ReentryTable,
    ::testing::Values(
        ReentryCase{"docmd on its own session", Reentry::kDocmdOnOwnSession},
        ReentryCase{"installSrq on its own session",
                    Reentry::kInstallSrqOnOwnSession},
        ReentryCase{"write on its own session", Reentry::kWriteOnOwnSession}),
    [](const ::testing::TestParamInfo<ReentryCase> &info) {
      return "Case" + std::to_string(info.index);
    });

// A handler that holds the listener thread until the test lets it go.
struct BlockingHandler {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;

  static void run(std::uintptr_t data) {
    auto *self = reinterpret_cast<BlockingHandler *>(data);
    std::unique_lock<std::mutex> hold(self->mutex);
    self->entered = true;
    self->changed.notify_all();
    // Bounded, so that a driver that deadlocks here fails the test instead
    // of hanging it.
    self->changed.wait_for(hold, kEventualWait, [&] { return self->released; });
  }
};

TEST_F(ListenerTest, HandlerRunsOutsideTheSrqLock) {
  BlockingHandler blocker;
  ASSERT_EQ(module().installSrq(session_, &BlockingHandler::run,
                                reinterpret_cast<std::uintptr_t>(&blocker)),
            ZT_OK);
  instrument().sendControl("SRQ");
  {
    std::unique_lock<std::mutex> hold(blocker.mutex);
    ASSERT_TRUE(blocker.changed.wait_for(hold, kEventualWait,
                                         [&] { return blocker.entered; }));
  }
  // While the handler runs, another thread changes the handler.
  auto install = std::async(std::launch::async, [&] {
    return module().installSrq(session_, SrqLog::handler(), 9);
  });
  const bool returned =
      install.wait_for(kEventualWait / 2) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> hold(blocker.mutex);
    blocker.released = true;
  }
  blocker.changed.notify_all();
  EXPECT_TRUE(returned) << "installSrq waited for the running handler";
  EXPECT_EQ(install.get(), ZT_OK);

  ASSERT_TRUE(feed_->attach());
  ASSERT_TRUE(feed_->deliver("SRQ"));
  ASSERT_TRUE(feed_->settle());
  EXPECT_EQ(SrqLog::calls(), std::vector<std::uintptr_t>{9});
}

}  // namespace
}  // namespace zt::testing
