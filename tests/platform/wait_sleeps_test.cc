// Contract suite: a readiness wait on a quiet socket sleeps. Measured as the
// processor time the waiting thread spends (not wall time): a wait that
// wakes up over and over to look at the socket again burns a large share
// of its limit, a wait that sleeps next to none. Also: what one wait reads
// of a socket's readiness is not lost to another thread waiting on the same
// socket.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <ostream>

#include "platform/event.h"
#include "platform/socket.h"
#include "platform/socket_errors.h"
#include "platform/thread.h"
#include "tests/platform/loopback.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace {

using plat_test::Connection;
using plat_test::connectLoopback;
using plat_test::listenOnLoopback;
using plat_test::ScopedEvent;
using plat_test::ScopedSocket;

// Processor time of the calling thread, in microseconds.
std::int64_t threadCpuMicros() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) {
    return -1;
  }
  auto ticks = [](const FILETIME &t) {
    return (static_cast<std::int64_t>(t.dwHighDateTime) << 32) |
           t.dwLowDateTime;
  };
  return (ticks(kernel) + ticks(user)) / 10;  // 100 ns ticks
#else
  timespec t;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return -1;
  return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
#endif
}

// Long enough for a polling wait to add up to far more than the bound,
// short enough for the suite.
constexpr std::int32_t kQuietMs = 600;
// A sleeping wait costs a few system calls; a polling one, under wine, a
// third of a core and more.
constexpr std::int64_t kSleepingMaxMicros = kQuietMs * 1000 / 10;

struct QuietWaitCase {
  const char *name;
  // Runs one wait of kQuietMs on the quiet socket; true when it timed out.
  std::function<bool(const Connection &, plat::EventHandle event,
                     plat::Socket listener)>
      wait;
};

std::ostream &operator<<(std::ostream &os, const QuietWaitCase &c) {
  return os << c.name;
}

class QuietWaitTest : public ::testing::TestWithParam<QuietWaitCase> {};

TEST_P(QuietWaitTest, SleepsUntilItsLimit) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.client.valid() && c.server.valid());
  std::uint16_t port = 0;
  ScopedSocket listener = listenOnLoopback(&port);
  ASSERT_TRUE(listener.valid());
  ScopedEvent event;
  // Traffic first, all of it read: what the socket's readiness said about it
  // must not keep a later wait awake. Then a write, which leaves the socket
  // ready for writing (a read wait must not wake for that either).
  ASSERT_EQ(plat::sockSend(c.server.get(), "ab", 2), 2);
  char got[2];
  ASSERT_TRUE(plat_test::recvAll(c.client.get(), got, 2));
  ASSERT_EQ(plat::sockSend(c.client.get(), "c", 1), 1);
  ASSERT_TRUE(plat_test::recvAll(c.server.get(), got, 1));

  const std::int64_t before = threadCpuMicros();
  ASSERT_GE(before, 0);
  EXPECT_TRUE(GetParam().wait(c, event.get(), listener.get()));
  const std::int64_t spent = threadCpuMicros() - before;
  EXPECT_LT(spent, kSleepingMaxMicros)
      << "the waiting thread spent " << spent << " us of processor time in a "
      << kQuietMs << " ms wait";
}

INSTANTIATE_TEST_SUITE_P(
    EveryWait, QuietWaitTest,
    ::testing::Values(
        QuietWaitCase{"ReadWaitAlone",
                      [](const Connection &c, plat::EventHandle, plat::Socket) {
                        return plat::sockWait(c.client.get(),
                                              plat::WaitFor::kRead,
                                              kQuietMs) == 0;
                      }},
        QuietWaitCase{
            "ReadWaitWithAnEvent",
            [](const Connection &c, plat::EventHandle e, plat::Socket) {
              return plat::waitEventOrSocket(e, c.client.get(), kQuietMs) ==
                     plat::EventOrSocket::kTimedOut;
            }},
        QuietWaitCase{"ReceiveWithinALimit",
                      [](const Connection &c, plat::EventHandle, plat::Socket) {
                        char b;
                        return plat::sockRecvWithin(c.client.get(), &b, 1,
                                                    kQuietMs) ==
                                   plat::kSocketError &&
                               plat::lastSocketError() == plat::kSockWouldBlock;
                      }},
        QuietWaitCase{
            "AcceptWait",
            [](const Connection &, plat::EventHandle, plat::Socket listener) {
              return plat::sockWait(listener, plat::WaitFor::kRead, kQuietMs) ==
                     0;
            }}),
    [](const ::testing::TestParamInfo<QuietWaitCase> &info) {
      return std::string(info.param.name);
    });

// A read wait may spin for a moment where replies come quickly, but only for
// its bound: once a socket's waits have all been quick, the wait that finds
// it quiet still sleeps after at most kReadSpinMaxMicros of processor time.
// The slack covers the wait's own system calls (tens of microseconds on a
// virtual machine, more under the sanitizers). Windows threads' processor
// times come in clock ticks (10 ms and more), so there the bound is the one
// of every quiet wait above; its layer never spins.
TEST(QuietWaitAfterQuickOnes, SpinsAtMostItsBound) {
#if defined(_WIN32)
  constexpr std::int64_t kSlackMicros = kSleepingMaxMicros;
#else
  constexpr std::int64_t kSlackMicros = 1000;
#endif
  Connection c = connectLoopback();
  ASSERT_TRUE(c.client.valid() && c.server.valid());
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(plat::sockSend(c.server.get(), "q", 1), 1);
    ASSERT_EQ(plat::sockWait(c.client.get(), plat::WaitFor::kRead, 10000), 1);
    char got;
    ASSERT_TRUE(plat_test::recvAll(c.client.get(), &got, 1));
  }
  const std::int64_t before = threadCpuMicros();
  ASSERT_GE(before, 0);
  EXPECT_EQ(plat::sockWait(c.client.get(), plat::WaitFor::kRead, kQuietMs), 0);
  const std::int64_t spent = threadCpuMicros() - before;
  EXPECT_LE(spent, plat::kReadSpinMaxMicros + kSlackMicros)
      << "the quiet wait spent " << spent << " us of processor time";
}

// A receive that waits without limit (as a control connection's listener
// does) sleeps until the socket's shutdown ends it.
TEST(QuietReceive, WithoutLimitSleepsUntilShutdown) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.client.valid() && c.server.valid());
  struct Receiver {
    explicit Receiver(plat::Socket on) : s(on) {}
    plat::Socket s;
    ScopedEvent started;
    int result = 99;
    std::int64_t spent = -1;
    static void run(void *p) {
      auto *self = static_cast<Receiver *>(p);
      const std::int64_t before = threadCpuMicros();
      plat::setEvent(self->started.get());
      char b;
      self->result = plat::sockRecvWithin(self->s, &b, 1, -1);
      self->spent = threadCpuMicros() - before;
    }
  } receiver(c.client.get());
  const plat::ThreadHandle t = plat::startThread(&Receiver::run, &receiver);
  ASSERT_NE(t, 0u);
  ASSERT_EQ(plat::waitEvent(receiver.started.get(), 10000),
            plat::WaitResult::kSignalled);
  // The quiet time the receive must sleep through: a wait with a limit on
  // an event nobody signals.
  ScopedEvent never;
  EXPECT_EQ(plat::waitEvent(never.get(), kQuietMs),
            plat::WaitResult::kTimedOut);
  ASSERT_EQ(plat::sockShutdown(c.client.get()), 0);
  plat::joinThread(t);
  EXPECT_EQ(receiver.result, 0);
  EXPECT_GE(receiver.spent, 0);
  EXPECT_LT(receiver.spent, kSleepingMaxMicros)
      << "the receiving thread spent " << receiver.spent
      << " us of processor time in about " << kQuietMs << " ms";
}

// Two threads wait to read the same socket; each wait reads the socket's
// readiness anew, so one of them takes the system's record of the arrival
// away from the other. Both must see the byte, round after round.
TEST(SharedSocketWait, EveryWaiterSeesTheArrival) {
  Connection c = connectLoopback();
  ASSERT_TRUE(c.client.valid() && c.server.valid());
  struct Reader {
    plat::Socket s;
    std::atomic<int> result{-2};
    static void run(void *p) {
      auto *self = static_cast<Reader *>(p);
      self->result = plat::sockWait(self->s, plat::WaitFor::kRead, 20000);
    }
  };
  for (int round = 0; round < 40; ++round) {
    Reader first{c.client.get()}, second{c.client.get()};
    const plat::ThreadHandle a = plat::startThread(&Reader::run, &first);
    const plat::ThreadHandle b = plat::startThread(&Reader::run, &second);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    ASSERT_EQ(plat::sockSend(c.server.get(), "x", 1), 1);
    plat::joinThread(a);
    plat::joinThread(b);
    ASSERT_EQ(first.result.load(), 1) << "round " << round;
    ASSERT_EQ(second.result.load(), 1) << "round " << round;
    char got;
    ASSERT_TRUE(plat_test::recvAll(c.client.get(), &got, 1));
  }
}

}  // namespace
