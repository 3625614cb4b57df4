// Contract suite for platform/socket_thread.h: a thread that serves one
// socket runs once the socket has data, once the peer closes it, or once it
// is shut down; armed sockets cost a thread each where threads start at
// once, and a few watcher threads between them where they wait.
#include "platform/socket_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include "platform/socket.h"
#include "platform/testing/faults.h"
#include "tests/platform/loopback.h"
#include "tests/support/process_census.h"

namespace {

using namespace std::chrono_literals;
using plat_test::Connection;
using plat_test::connectLoopback;
using plat_test::recvAll;

// What the served socket's function saw; filled on its thread.
struct Served {
  explicit Served(plat::Socket socket) : s(socket) {}
  const plat::Socket s;
  std::mutex mutex;
  std::condition_variable changed;
  bool ran = false;
  bool startFailed = false;
  int received = -2;  // sockRecv's answer
  char byte = 0;

  bool waitUntil(bool Served::*flag) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, 10s, [&] { return this->*flag; });
  }
};

// As a listener serves its connection: waits for it, reads what came.
void serve(void *arg) {
  auto *v = static_cast<Served *>(arg);
  plat::sockWait(v->s, plat::WaitFor::kRead, -1);
  char b = 0;
  const int n = plat::sockRecv(v->s, &b, 1);
  std::lock_guard<std::mutex> hold(v->mutex);
  v->ran = true;
  v->received = n;
  v->byte = b;
  v->changed.notify_all();
}

void startFailed(void *arg) {
  auto *v = static_cast<Served *>(arg);
  std::lock_guard<std::mutex> hold(v->mutex);
  v->startFailed = true;
  v->changed.notify_all();
}

// One loopback connection whose client end is armed with serve; t is 0
// when either failed.
struct ArmedSocket {
  ArmedSocket() : v(c.client.get()) {
    if (c.server.valid())
      t = plat::startThreadOnReadable(c.client.get(), serve, startFailed, &v);
  }
  bool ranYet() {
    std::lock_guard<std::mutex> hold(v.mutex);
    return v.ran;
  }
  Connection c = connectLoopback();
  Served v;
  plat::ThreadHandle t = 0;
};

class SocketThreadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    plat::testing::resetFaults();
#if defined(_WIN32)
    plat::testing::releaseThreadStarts();
#endif
    plat::endSocketWatches();
  }
};

enum class Trigger { kPeerSends, kPeerCloses, kShutDown };

struct TriggerCase {
  const char *name;
  Trigger trigger;
  int received;  // what the function's receive answers
};

std::ostream &operator<<(std::ostream &out, const TriggerCase &c) {
  return out << c.name;
}

class SocketThreadTriggers : public SocketThreadTest,
                             public ::testing::WithParamInterface<TriggerCase> {
};

TEST_P(SocketThreadTriggers, TheFunctionRunsAndSeesWhatCame) {
  ArmedSocket a;
  ASSERT_NE(a.t, 0u);
  Connection &c = a.c;
  Served &v = a.v;
  const plat::ThreadHandle t = a.t;
  // The socket's own writing is nothing to read: the function waits on.
  ASSERT_EQ(plat::sockSend(c.client.get(), "q", 1), 1);
  char q = 0;
  ASSERT_TRUE(recvAll(c.server.get(), &q, 1));
  switch (GetParam().trigger) {
    case Trigger::kPeerSends:
      ASSERT_EQ(plat::sockSend(c.server.get(), "x", 1), 1);
      break;
    case Trigger::kPeerCloses:
      c.server.reset();
      break;
    case Trigger::kShutDown:
      ASSERT_EQ(plat::sockShutdown(c.client.get()), 0);
      break;
  }
  ASSERT_TRUE(v.waitUntil(&Served::ran)) << "the function never ran";
  plat::joinThread(t);
  EXPECT_EQ(v.received, GetParam().received);
  if (GetParam().received == 1) {
    EXPECT_EQ(v.byte, 'x');
  }
  EXPECT_FALSE(v.startFailed);
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, SocketThreadTriggers,
    ::testing::Values(TriggerCase{"the peer sends", Trigger::kPeerSends, 1},
                      TriggerCase{"the peer closes", Trigger::kPeerCloses, 0},
                      TriggerCase{"shut down here", Trigger::kShutDown, 0}),
    [](const auto &info) { return "Case" + std::to_string(info.index); });

// Many armed sockets: a thread each, or a watcher for every
// kSocketsPerWatcher of them; every thread ends once they are shut down
// and joined.
TEST_F(SocketThreadTest, ArmedSocketsCostWhatTheLayerSays) {
  constexpr int kSockets = 40;
  // A first thread of the process may bring threads of the runtime's own
  // (a sanitizer's background thread): they come before the count.
  const plat::ThreadHandle first = plat::startThread([](void *) {}, nullptr);
  ASSERT_NE(first, 0u);
  plat::joinThread(first);
  const int before = zt::testing::threadCount();
  std::vector<std::unique_ptr<ArmedSocket>> armed;
  for (int i = 0; i < kSockets; ++i) {
    armed.push_back(std::make_unique<ArmedSocket>());
    ASSERT_NE(armed.back()->t, 0u);
  }
  const int expected =
      plat::kThreadWaitsForReadable
          ? (kSockets + plat::kSocketsPerWatcher - 1) / plat::kSocketsPerWatcher
          : kSockets;
  EXPECT_EQ(zt::testing::threadCount() - before, expected);
  // One socket gets data: one more thread where they wait.
  ASSERT_EQ(plat::sockSend(armed[7]->c.server.get(), "x", 1), 1);
  ASSERT_TRUE(armed[7]->v.waitUntil(&Served::ran));
  // Joined right after the shutdown: each function has run or never will.
  for (auto &a : armed) plat::sockShutdown(a->c.client.get());
  for (auto &a : armed) plat::joinThread(a->t);
  plat::endSocketWatches();
  EXPECT_TRUE(zt::testing::holdsWithin(
      [&] { return zt::testing::threadCount() == before; }, 10s));
}

// Where the thread waits: joined before anything came, the function never
// runs and the socket is no longer watched.
TEST_F(SocketThreadTest, JoinedBeforeAnythingCameNeverRuns) {
  if (!plat::kThreadWaitsForReadable) GTEST_SKIP() << "threads start at once";
  ArmedSocket a;
  ASSERT_NE(a.t, 0u);
  Connection &c = a.c;
  const plat::ThreadHandle t = a.t;
  plat::joinThread(t);
  ASSERT_EQ(plat::sockSend(c.server.get(), "x", 1), 1);
  plat::endSocketWatches();  // the watcher has nothing left and ends
  EXPECT_FALSE(a.ranYet());
}

// Where the thread waits: when it cannot be started as data comes, the
// failure is told on the watcher, and the function still runs at the
// socket's shutdown, so that its owner's end still happens.
TEST_F(SocketThreadTest, AStartThatFailsWhenDataComesIsToldAndTheEndRuns) {
  if (!plat::kThreadWaitsForReadable) GTEST_SKIP() << "threads start at once";
  ArmedSocket a;
  ASSERT_NE(a.t, 0u);
  Connection &c = a.c;
  Served &v = a.v;
  const plat::ThreadHandle t = a.t;
  plat::testing::failThreadStartAfter(0);
  ASSERT_EQ(plat::sockSend(c.server.get(), "x", 1), 1);
  ASSERT_TRUE(v.waitUntil(&Served::startFailed));
  EXPECT_FALSE(a.ranYet());
  ASSERT_EQ(plat::sockShutdown(c.client.get()), 0);
  ASSERT_TRUE(v.waitUntil(&Served::ran));
  plat::joinThread(t);
}

// Where the thread waits: a start that meets the module's unload. The new
// thread is held before it takes up its start, as the loader lock holds it
// while an unload runs. The start is withdrawn, so the join does not wait
// for the held thread, and the function runs at the socket's shutdown on
// the watcher, as for a socket that was never readable.
TEST_F(SocketThreadTest, AStartMetByTheUnloadIsWithdrawnNotWaitedFor) {
#if defined(_WIN32)
  ArmedSocket a;
  ASSERT_NE(a.t, 0u);
  plat::testing::holdThreadStarts();
  ASSERT_EQ(plat::sockSend(a.c.server.get(), "x", 1), 1);
  ASSERT_TRUE(plat::testing::waitUntilThreadStartHeld(10000))
      << "no thread was started for the data";
  plat::stopLateStarts();
  ASSERT_EQ(plat::sockShutdown(a.c.client.get()), 0);
  auto joined = std::async(std::launch::async, [&] { plat::joinThread(a.t); });
  const bool ended = joined.wait_for(10s) == std::future_status::ready;
  // A start that was not withdrawn goes on from here, so the join ends.
  plat::testing::releaseThreadStarts();
  joined.wait();
  EXPECT_TRUE(ended) << "the join waited for a start the unload held back";
  EXPECT_TRUE(a.ranYet()) << "the function never ran";
  // A later watch starts its thread again.
  plat::endSocketWatches();
  ArmedSocket b;
  ASSERT_NE(b.t, 0u);
  ASSERT_EQ(plat::sockSend(b.c.server.get(), "y", 1), 1);
  ASSERT_TRUE(b.v.waitUntil(&Served::ran));
  plat::joinThread(b.t);
  EXPECT_EQ(b.v.received, 1);
#else
  GTEST_SKIP() << "threads start at once";
#endif
}

}  // namespace
