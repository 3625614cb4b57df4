// Reads with a deadline on a thread that an interval timer keeps
// interrupting with a signal whose handler does not ask for restarted calls:
// through the loaded module, each read still ends with a timeout, and at its
// original deadline: not early (a wait cut short by the signal) and not
// never (a wait that starts its whole limit again after every signal).
#include <gtest/gtest.h>

#ifdef _WIN32

// Windows delivers no signals into a thread's system calls: a wait there is
// never cut short, so there is no interrupted deadline to test.
TEST(InterruptedDeadlineTest, ReadEndsAtItsDeadline) {
  GTEST_SKIP() << "POSIX only: signals that interrupt a waiting system call "
                  "(EINTR) do not exist on Windows";
}

#else
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "tests/support/driver_fixture.h"
#include "tools/sim/client.h"

namespace zt::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kTimerSignal = SIGUSR2;
constexpr auto kTimerInterval = 3ms;
constexpr std::uint32_t kReadTimeoutMs = 300;

std::atomic<int> gTimerSignals{0};

void onTimerSignal(int) {
  gTimerSignals.fetch_add(1, std::memory_order_relaxed);
}

// An interval timer that signals one thread (by its kernel thread id) every
// kTimerInterval until it is stopped. The handler is installed without
// SA_RESTART, so each signal interrupts the system call the thread is in.
// The handler stays installed afterwards: a signal still on its way must not
// kill the test process.
class ThreadTimer {
 public:
  explicit ThreadTimer(pid_t thread) {
    struct sigaction sa = {};
    sa.sa_handler = onTimerSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(kTimerSignal, &sa, nullptr);

    sigevent event = {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = kTimerSignal;
    event._sigev_un._tid = thread;
    armed_ = ::timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
    if (!armed_) return;
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(kTimerInterval)
            .count();
    itimerspec period = {};
    period.it_value.tv_nsec = ns;
    period.it_interval.tv_nsec = ns;
    if (::timer_settime(timer_, 0, &period, nullptr) != 0) stop();
  }
  ~ThreadTimer() { stop(); }
  ThreadTimer(const ThreadTimer &) = delete;
  ThreadTimer &operator=(const ThreadTimer &) = delete;

  bool armed() const { return armed_; }
  void stop() {
    if (armed_) ::timer_delete(timer_);
    armed_ = false;
  }

 private:
  timer_t timer_{};
  bool armed_ = false;
};

struct InterruptedRead {
  std::int32_t status = -1;
  std::uint32_t count = 0;
  std::uint32_t reason = 0;
  SteadyClock::duration took{};
};

// The kinds of read that wait for their deadline.
enum class Waiting {
  kDeviceData,          // a device session whose instrument sends nothing
  kDeviceTerminator,    // the same, waiting for a termination byte
  kCommanderNoClient,   // a commander session that no client connects to
  kCommanderSilentPeer  // a commander session whose client sends nothing
};

struct InterruptCase {
  const char *name;
  Waiting waiting;
  friend std::ostream &operator<<(std::ostream &out, const InterruptCase &c) {
    return out << c.name;
  }
};

class InterruptedDeadlineTest
    : public DriverFixture,
      public ::testing::WithParamInterface<InterruptCase> {
 protected:
  // Runs one read of the session on a thread of its own, with the timer
  // aimed at that thread from just before the read until it returns.
  InterruptedRead readUnderTimer(void *session, std::uint32_t flags,
                                 std::uint32_t termByte) {
    std::promise<pid_t> readerId;
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::packaged_task<InterruptedRead()> task([&, started] {
      readerId.set_value(::gettid());
      started.wait();
      char buffer[16] = {};
      InterruptedRead got;
      const SteadyClock::time_point begin = SteadyClock::now();
      got.status =
          module().read(session, flags, kReadTimeoutMs, termByte, buffer,
                        sizeof buffer, &got.count, &got.reason);
      got.took = SteadyClock::now() - begin;
      return got;
    });
    std::future<InterruptedRead> result = task.get_future();
    std::thread reader(std::move(task));
    gTimerSignals.store(0);
    ThreadTimer timer(readerId.get_future().get());
    EXPECT_TRUE(timer.armed()) << "no interval timer for the reading thread";
    go.set_value();
    // A read that never ends while the timer runs is the fault; stopping
    // the timer then lets it end, so that the test itself always does.
    const bool ended =
        result.wait_for(std::chrono::milliseconds(kReadTimeoutMs) +
                        kEventualWait) == std::future_status::ready;
    timer.stop();
    EXPECT_TRUE(ended) << "the read did not end while signals kept coming";
    InterruptedRead got = result.get();
    reader.join();
    return got;
  }
};

TEST_P(InterruptedDeadlineTest, ReadEndsAtItsDeadline) {
  std::optional<sim::Client> client;
  void *session = nullptr;
  std::uint32_t flags = 0;
  switch (GetParam().waiting) {
    case Waiting::kDeviceData:
      session = openDevice();
      break;
    case Waiting::kDeviceTerminator:
      session = openDevice();
      flags = ZT_READ_FLAG_TERM_BYTE;
      break;
    case Waiting::kCommanderNoClient:
      session = openCommander(unusedLoopbackPort());
      break;
    case Waiting::kCommanderSilentPeer: {
      const std::uint16_t port = unusedLoopbackPort();
      session = openCommander(port);
      client.emplace(port);
      break;
    }
  }
  ASSERT_NE(session, nullptr);

  const InterruptedRead got = readUnderTimer(session, flags, '\n');
  EXPECT_EQ(got.status, ZT_TIMEOUT);
  EXPECT_EQ(got.count, 0u);
  EXPECT_EQ(got.reason, 0u);
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(got.took).count();
  // Not early: the deadline lies kReadTimeoutMs + 15 ticks after the start.
  EXPECT_GE(tookMs, kReadTimeoutMs);
  // Ended: a generous bound, for loaded and sanitized builds.
  EXPECT_LT(tookMs, kReadTimeoutMs + 5000);
  // The signals really came, many times over, while the read waited.
  EXPECT_GT(gTimerSignals.load(), 10);
  EXPECT_TRUE(logs().empty()) << ::testing::PrintToString(logs());
}

INSTANTIATE_TEST_SUITE_P(
    Reads, InterruptedDeadlineTest,
    ::testing::Values(
        InterruptCase{"DeviceData", Waiting::kDeviceData},
        InterruptCase{"DeviceTerminator", Waiting::kDeviceTerminator},
        InterruptCase{"CommanderNoClient", Waiting::kCommanderNoClient},
        InterruptCase{"CommanderSilentPeer", Waiting::kCommanderSilentPeer}),
    [](const ::testing::TestParamInfo<InterruptCase> &info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace zt::testing

#endif  // _WIN32
