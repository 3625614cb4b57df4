// Calls interrupted by signals are resumed inside the layer: a storm of
// signals at the waiting thread must neither fail a call with "interrupted"
// nor end a wait early.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/socket.h"
#include "platform/socket_errors.h"
#include "platform/thread.h"
#include "tests/platform/loopback.h"

namespace {

using plat_test::Connection;
using plat_test::connectLoopback;
using plat_test::listenOnLoopback;
using plat_test::loopbackAddr;
using plat_test::ScopedEvent;
using plat_test::ScopedSocket;

std::atomic<int> gSignals{0};

void onSignal(int) { gSignals.fetch_add(1, std::memory_order_relaxed); }

// Sends SIGUSR1 to the constructing thread, every millisecond, kStormSize
// times, and then runs `then` (which ends the call under test). The handler
// has no SA_RESTART, so every signal interrupts whatever system call the
// target is in.
class SignalStorm {
 public:
  static constexpr int kStormSize = 30;

  explicit SignalStorm(std::function<void()> then = [] {})
      : target_(pthread_self()) {
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, nullptr);
    gSignals.store(0);
    thread_ = std::thread([this, then = std::move(then)] {
      for (int i = 0; i < kStormSize; ++i) {
        pthread_kill(target_, SIGUSR1);
        plat::sleepMs(1);
      }
      then();
    });
  }
  // The handler stays installed: a signal still on its way must not kill
  // the test process.
  ~SignalStorm() {
    if (thread_.joinable()) thread_.join();
  }
  SignalStorm(const SignalStorm &) = delete;
  SignalStorm &operator=(const SignalStorm &) = delete;

  void finish() { thread_.join(); }

 private:
  pthread_t target_;
  std::thread thread_;
};

TEST(PosixInterrupt, LimitedSocketWaitRunsItsFullTime) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.server.valid());
  const std::uint32_t start = plat::tickCount();
  SignalStorm storm;
  EXPECT_EQ(plat::sockWait(c.server.get(), plat::WaitFor::kRead, 200), 0);
  const auto waited = static_cast<std::int32_t>(plat::tickCount() - start);
  storm.finish();
  EXPECT_GT(gSignals.load(), 0);
  EXPECT_GE(waited, 199);
}

TEST(PosixInterrupt, UnlimitedEventWaitEndsOnlyOnTheSignal) {
  ScopedEvent e;
  const plat::EventHandle handle = e.get();
  SignalStorm storm([handle] { plat::setEvent(handle); });
  EXPECT_EQ(plat::waitEvent(handle, -1), plat::WaitResult::kSignalled);
  storm.finish();
  EXPECT_GT(gSignals.load(), 0);
}

TEST(PosixInterrupt, EventOrSocketWaitEndsOnlyOnTheSocket) {
  ScopedEvent e;
  Connection c = connectLoopback();
  ASSERT_TRUE(c.server.valid());
  const plat::Socket client = c.client.get();
  SignalStorm storm([client] { plat::sockSend(client, "s", 1); });
  EXPECT_EQ(plat::waitEventOrSocket(e.get(), c.server.get(), -1),
            plat::EventOrSocket::kSocket);
  storm.finish();
  EXPECT_GT(gSignals.load(), 0);
}

TEST(PosixInterrupt, BlockingRecvEndsOnlyWithData) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.server.valid());
  const plat::Socket client = c.client.get();
  SignalStorm storm([client] { plat::sockSend(client, "r", 1); });
  char b = 0;
  EXPECT_EQ(plat::sockRecv(c.server.get(), &b, 1), 1)
      << plat::lastSocketError();
  EXPECT_EQ(b, 'r');
  storm.finish();
  EXPECT_GT(gSignals.load(), 0);
}

TEST(PosixInterrupt, BlockingAcceptEndsOnlyWithAClient) {
  std::uint16_t port = 0;
  ScopedSocket listener = listenOnLoopback(&port);
  ASSERT_TRUE(listener.valid());
  ScopedSocket client(plat::sockStream());
  const plat::Socket cs = client.get();
  SignalStorm storm(
      [cs, port] { plat::sockConnect(cs, loopbackAddr(), port); });
  ScopedSocket accepted(plat::sockAccept(listener.get()));
  EXPECT_TRUE(accepted.valid()) << plat::lastSocketError();
  storm.finish();
  EXPECT_GT(gSignals.load(), 0);
}

TEST(PosixInterrupt, SleepRunsItsFullTime) {
  const std::uint32_t start = plat::tickCount();
  SignalStorm storm;
  plat::sleepMs(100);
  const auto slept = static_cast<std::int32_t>(plat::tickCount() - start);
  storm.finish();
  EXPECT_GT(gSignals.load(), 0);
  EXPECT_GE(slept, 99);
}

}  // namespace
