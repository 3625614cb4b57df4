#include "tools/ztsock/bench/bench_idle_sessions.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <exception>
#include <thread>

#include "tools/sim/command_set.h"
#include "tools/sim/instrument.h"
#ifndef _WIN32
#include "tools/ztsock/bench/idle_window.h"
#endif
#include "tools/ztsock/driver/status_name.h"

namespace zt::tool {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Descriptors every session has, driver and instrument together, and what
// a control connection adds.
constexpr std::uint64_t kPerSession = 5;  // 3 events, data socket, accepted
constexpr std::uint64_t kPerControl = 2;  // control socket, accepted
// For the rest of the process: standard streams, the module, the
// instrument's listeners and wake-up event, what the library keeps open.
constexpr std::uint64_t kReserve = 64;
// The instrument has seen every open that returned well before this.
constexpr auto kInstrumentWait = 10s;

int withControlOf(int sessions) { return (sessions + 1) / 2; }

#ifndef _WIN32
std::string limitText(rlim_t value) {
  return value == RLIM_INFINITY ? std::string("unlimited")
                                : std::to_string(value);
}

// The sessions that fit the descriptor limit, raising its soft value to the
// hard one first when they need more.
int fitDescriptors(int requested, IdleResult *out) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return requested;
  const std::uint64_t needed = idleDescriptors(requested) + kReserve;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed &&
      limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    // An unlimited hard value is still capped by the kernel; ask for what
    // is needed then.
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY
                          ? static_cast<rlim_t>(needed)
                          : limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      out->notes.push_back("idle sessions: descriptor limit raised from " +
                           limitText(limit.rlim_cur) + " to " +
                           limitText(raised.rlim_cur));
      limit = raised;
    }
  }
  if (limit.rlim_cur == RLIM_INFINITY) return requested;
  const int fit = idleSessionsWithin(limit.rlim_cur, requested);
  if (fit < requested) {
    out->notes.push_back("idle sessions: " + std::to_string(fit) +
                         " instead of " + std::to_string(requested) +
                         ", the descriptor limit is " +
                         limitText(limit.rlim_cur) + " (hard " +
                         limitText(limit.rlim_max) + ")");
  }
  return fit;
}

#endif  // _WIN32

}  // namespace

std::uint64_t idleDescriptors(int sessions) {
  if (sessions <= 0) return 0;
  return kPerSession * static_cast<std::uint64_t>(sessions) +
         kPerControl * static_cast<std::uint64_t>(withControlOf(sessions));
}

int idleSessionsWithin(std::uint64_t limit, int requested) {
  if (requested <= 0 || limit <= kReserve) return 0;
  if (idleDescriptors(requested) <= limit - kReserve) return requested;
  // Each pair of sessions takes 2 * kPerSession + kPerControl.
  int fit = static_cast<int>((limit - kReserve) /
                             (2 * kPerSession + kPerControl) * 2);
  while (idleDescriptors(fit + 1) <= limit - kReserve) ++fit;
  return std::min(fit, requested);
}

#ifdef _WIN32
// The measure rests on the process's voluntary context switches and its
// descriptor limit, which Windows does not keep: said, not guessed.
bool measureIdleSessions(Driver &, const IdlePlan &, IdleResult *out,
                         std::string *) {
  out->notes.push_back(
      "idle sessions: not measured on Windows (no count of a process's "
      "voluntary context switches)");
  return true;
}
#else
bool measureIdleSessions(Driver &driver, const IdlePlan &plan, IdleResult *out,
                         std::string *error) {
  const int planned = fitDescriptors(plan.sessions, out);
  if (planned == 0) return true;

  sim::InstrumentOptions options;
  options.record = false;  // a long-lived instrument keeps nothing it reads
  // Both connections of every session, and room for a stray one.
  options.maxConnections = 2 * planned + 16;
  sim::Instrument instrument(options);
  try {
    instrument.start();
  } catch (const std::exception &e) {
    *error =
        std::string("idle sessions: cannot start the instrument: ") + e.what();
    return false;
  }
  ResourceAddress address;
  address.host = "127.0.0.1";
  address.port = instrument.port();

  const std::string query(sim::kDefaultControlQuery);
  std::vector<DriverSession> sessions;
  sessions.reserve(static_cast<std::size_t>(planned));
  const auto openUntil = Clock::now() + plan.openBudget;
  int withControl = 0;
  for (int i = 0; i < planned; ++i) {
    if (Clock::now() >= openUntil) {
      out->notes.push_back("idle sessions: " + std::to_string(i) +
                           " instead of " + std::to_string(planned) +
                           ", opening stopped after " +
                           std::to_string(plan.openBudget.count()) + " ms");
      break;
    }
    const bool control = i % 2 == 0;
    Opened opened =
        driver.openDevice(address, control ? query.c_str() : nullptr);
    if (opened.status != ZT_OK) {
      out->notes.push_back(
          "idle sessions: " + std::to_string(i) + " instead of " +
          std::to_string(planned) +
          ", the next open failed: " + describeStatus(opened.status));
      break;
    }
    sessions.push_back(std::move(opened.session));
    if (control) ++withControl;
  }
  const int opened = static_cast<int>(sessions.size());
  if (opened == 0) {
    *error = "idle sessions: no session could be opened";
    return false;
  }

  // A failed control handshake does not fail the open, so the instrument is
  // asked whether every control connection really stands. Once it has seen
  // them all it has nothing left to do and waits in poll without a timeout.
  const bool seen = instrument.waitFor(
      [&](const sim::Recording &r) {
        return r.openDataConnections == opened &&
               r.openControlConnections == withControl &&
               r.controlHandshakes == withControl;
      },
      kInstrumentWait);
  if (!seen) {
    const sim::Recording r = instrument.snapshot();
    *error = "idle sessions: the instrument sees " +
             std::to_string(r.openDataConnections) + " data and " +
             std::to_string(r.openControlConnections) +
             " control connections (" + std::to_string(r.controlHandshakes) +
             " handshakes) of " + std::to_string(opened) + " and " +
             std::to_string(withControl);
    return false;
  }
  std::this_thread::sleep_for(plan.settle);

  // The window: this thread sleeps, so everything counted is the others'.
  const IdleWindow window = measureIdleWindow(plan.window);
  out->sessions = opened;
  out->withControl = withControl;
  out->windowSeconds = window.seconds;
  out->cpuSeconds = window.cpuSeconds;
  out->cpuPercent = window.cpuPercent;
  out->wakeupsPerSecond = window.wakeupsPerSecond;

  int failures = 0;
  std::int32_t firstFailure = ZT_OK;
  const auto closing = Clock::now();
  for (DriverSession &session : sessions) {
    const std::int32_t s = session.close();
    if (s != ZT_OK && failures++ == 0) firstFailure = s;
  }
  out->closeSeconds =
      std::chrono::duration<double>(Clock::now() - closing).count();
  if (failures != 0) {
    out->notes.push_back(
        "idle sessions: " + std::to_string(failures) +
        " close(s) failed, the first: " + describeStatus(firstFailure));
  }
  return true;
}

#endif  // _WIN32

}  // namespace zt::tool
