// ztsock bench [RESOURCE]: how the driver compares with a plain blocking
// client on the same instrument: query round trips, bulk reads with and
// without a termination byte, and service-request latency. Driver and plain
// runs alternate in rounds, so that drift in the machine's load hits both.
// On the embedded instrument it then measures what many idle sessions cost
// the process (bench_idle_sessions.h).
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/sim/command_set.h"
#include "tools/sim/instrument.h"
#include "tools/sim/pattern.h"
#include "tools/ztsock/bench/bench_idle_sessions.h"
#include "tools/ztsock/bench/bench_measurements.h"
#include "tools/ztsock/bench/bench_report.h"
#include "tools/ztsock/bench/bench_sessions.h"
#include "tools/ztsock/driver/status_name.h"
#include "tools/ztsock/exit_code.h"
#include "tools/ztsock/subcommand.h"
#include "tools/ztsock/support/cli_options.h"
#include "tools/ztsock/support/messages.h"

namespace zt::tool {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct BenchOptions {
  ModuleOptions module;
  TalkOptions talk;
  std::string resource;  // empty: the embedded instrument
  bool quick = false;
  bool json = false;
  int idleSessions = -1;  // --idle-sessions; -1: the plan's, 0: skipped
  int sessions = 0;       // --sessions: the many-sessions bench instead
  double controlShare = 0.5;
};

struct Plan {
  int rounds;
  int queriesPerRound;
  std::uint64_t bulkBytes;  // per transfer; one transfer per kind and round
  int srqsPerRound;
  int warmupQueries;
  int warmupSrqs;
};

constexpr Plan kFullPlan{10, 2000, std::uint64_t{64} << 20, 200, 500, 50};
constexpr Plan kQuickPlan{1, 200, std::uint64_t{4} << 20, 30, 50, 5};
// Idle sessions: how many, the window, the settling before it, the budget
// for opening them.
constexpr IdlePlan kFullIdle{1000, 2000ms, 200ms, 10000ms};
constexpr IdlePlan kQuickIdle{200, 1000ms, 100ms, 5000ms};
// Reads of the bulk transfers.
constexpr std::size_t kBulkPiece = std::size_t{1} << 20;
// Rounds stop starting once this much time has gone, whatever the plan.
constexpr auto kTimeBudget = 25s;
constexpr auto kPlainTimeout = 10s;

struct Totals {
  LatencySamples queries;
  LatencySamples srqs;
  // MiB/s of each transfer; the table shows the median, which one transfer
  // slowed by the machine's other work does not move.
  std::vector<double> bulkRates;
  std::vector<double> bulkTermRates;
};

double mibPerSecond(std::uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds
                     : 0;
}

class Bench {
 public:
  explicit Bench(const BenchOptions &options)
      : options_(options),
        plan_(options.quick ? kQuickPlan : kFullPlan),
        idlePlan_(options.quick ? kQuickIdle : kFullIdle) {}

  int run() {
    const auto began = Clock::now();
    std::string error;
    if (!setUp(&error) || !warmUp(&error)) return failed(error);
    int rounds = 0;
    while (rounds < plan_.rounds &&
           (rounds == 0 || Clock::now() - began < kTimeBudget)) {
      // Odd rounds run the plain side first.
      if (!round(rounds % 2 == 1, &error)) return failed(error);
      ++rounds;
    }
    fillReport(rounds);
    if (!idleSessions(&error)) return failed(error);
    report_.seconds =
        std::chrono::duration<double>(Clock::now() - began).count();
    const std::string text = options_.json ? report_.json() : report_.table();
    std::fputs(text.c_str(), stdout);
    return kExitOk;
  }

 private:
  int failed(const std::string &error) {
    printError("bench: " + error);
    return kExitFailure;
  }

  bool setUp(std::string *error) {
    ResourceAddress address;
    if (options_.resource.empty()) {
      sim::InstrumentOptions o;
      o.record = false;  // 64 MiB transfers are not worth keeping
      instrument_ = std::make_unique<sim::Instrument>(o);
      try {
        instrument_->start();
      } catch (const std::exception &e) {
        *error = std::string("cannot start the instrument: ") + e.what();
        return false;
      }
      address.host = "127.0.0.1";
      address.port = instrument_->port();
    } else {
      address = resourceOf(options_.resource);
    }
    resource_ = address.display();
    report_.bench = "calls";
    report_.facts = {{"resource", resource_},
                     {"embedded", instrument_ != nullptr},
                     {"quick", options_.quick}};

    driver_ = loadDriver(options_.module);
    if (!driver_) {
      *error = "no driver";
      return false;
    }
    const std::string query = options_.talk.controlQueryGiven
                                  ? options_.talk.controlQuery
                                  : std::string(sim::kDefaultControlQuery);
    Opened opened = driver_->openDevice(address, query.c_str());
    if (opened.status != ZT_OK) {
      *error =
          "open " + address.display() + ": " + describeStatus(opened.status);
      return false;
    }
    session_ = std::move(opened.session);
    if (!instrument_ && !speaksTheCommandSet(error)) return false;
    // As the plain client has it: requests go out at once.
    session_.setOption(ZT_CMD_SET_NODELAY, true);
    if (const std::int32_t s =
            session_.installSrq(SrqCounter::handler(), srq_.data());
        s != ZT_OK) {
      *error = "install the SRQ handler: " + describeStatus(s);
      return false;
    }
    try {
      plain_.emplace(address.host, address.port, kPlainTimeout);
      plainSrq_.emplace(plain_->openControl(query));
    } catch (const std::exception &e) {
      *error = std::string("plain client: ") + e.what();
      return false;
    }
    driverArea_.assign(kBulkPiece, 0);
    plainArea_.assign(kBulkPiece, 0);
    return true;
  }

  // The loops use the scripted instrument's commands; another instrument
  // would only make every loop wait out its timeout. One small data query
  // tells them apart.
  bool speaksTheCommandSet(std::string *error) {
    constexpr std::uint32_t kProbeBytes = 16;
    constexpr std::uint32_t kProbeTimeoutMs = 2000;
    std::string got(kProbeBytes, '\0');
    std::uint32_t have = 0;
    std::int32_t status = session_.write(
        std::string(sim::kDataQuery) + " " + std::to_string(kProbeBytes) + "\n",
        kProbeTimeoutMs);
    while (status == ZT_OK && have < kProbeBytes) {
      const ReadResult r = session_.read(got.data() + have, kProbeBytes - have,
                                         kProbeTimeoutMs, std::nullopt);
      have += r.count;
      status = r.status;
    }
    got.resize(have);
    if (status == ZT_OK &&
        got == sim::patternBytes(sim::Pattern::kBinary, kProbeBytes)) {
      return true;
    }
    *error = resource_ +
             " does not answer like the scripted instrument (its reply to "
             "\"DATA? 16\" was " +
             (status == ZT_OK ? std::to_string(have) + " other byte(s)"
                              : describeStatus(status)) +
             "). The bench needs its commands: *IDN?, DATA? N, DATA:TEXT? N, "
             "SRQ:RAISE and the control query *CTRL? (or --control-query). "
             "Run it without RESOURCE, or against `ztsock sim`; for a plain "
             "round trip on any instrument, time `ztsock query RESOURCE "
             "'*IDN?'`";
    return false;
  }

  // Untimed: connections, caches and the instrument's buffers settle.
  bool warmUp(std::string *error) {
    LatencySamples ignored;
    double seconds = 0;
    return driverQueries(session_, plan_.warmupQueries, ignored, error) &&
           plainQueries(*plain_, plan_.warmupQueries, ignored, error) &&
           driverBulk(session_, kBulkPiece * 4, false, driverArea_, &seconds,
                      error) &&
           plainBulk(*plain_, kBulkPiece * 4, false, plainArea_, &seconds,
                     error) &&
           driverBulk(session_, kBulkPiece * 4, true, driverArea_, &seconds,
                      error) &&
           plainBulk(*plain_, kBulkPiece * 4, true, plainArea_, &seconds,
                     error) &&
           driverSrqs(session_, srq_, plan_.warmupSrqs, ignored, error) &&
           plainSrqs(*plain_, *plainSrq_, plan_.warmupSrqs, ignored, error);
  }

  bool driverSide(std::string *error) {
    Totals &t = driverTotals_;
    double plain = 0;
    double term = 0;
    return driverQueries(session_, plan_.queriesPerRound, t.queries, error) &&
           driverBulk(session_, plan_.bulkBytes, false, driverArea_, &plain,
                      error) &&
           driverBulk(session_, plan_.bulkBytes, true, driverArea_, &term,
                      error) &&
           driverSrqs(session_, srq_, plan_.srqsPerRound, t.srqs, error) &&
           addRates(t, plain, term);
  }

  bool plainSide(std::string *error) {
    Totals &t = plainTotals_;
    double plain = 0;
    double term = 0;
    return plainQueries(*plain_, plan_.queriesPerRound, t.queries, error) &&
           plainBulk(*plain_, plan_.bulkBytes, false, plainArea_, &plain,
                     error) &&
           plainBulk(*plain_, plan_.bulkBytes, true, plainArea_, &term,
                     error) &&
           plainSrqs(*plain_, *plainSrq_, plan_.srqsPerRound, t.srqs, error) &&
           addRates(t, plain, term);
  }

  bool addRates(Totals &t, double seconds, double termSeconds) {
    t.bulkRates.push_back(mibPerSecond(plan_.bulkBytes, seconds));
    t.bulkTermRates.push_back(mibPerSecond(plan_.bulkBytes, termSeconds));
    return true;
  }

  bool round(bool plainFirst, std::string *error) {
    return plainFirst ? plainSide(error) && driverSide(error)
                      : driverSide(error) && plainSide(error);
  }

  void fillReport(int rounds) {
    const Totals &d = driverTotals_;
    const Totals &p = plainTotals_;
    char plan[200];
    std::snprintf(plan, sizeof plan,
                  "%d round(s), each: %d queries, one %llu MiB transfer per "
                  "kind (read in 1 MiB pieces, median MiB/s shown), %d "
                  "service requests",
                  rounds, plan_.queriesPerRound,
                  static_cast<unsigned long long>(plan_.bulkBytes >> 20),
                  plan_.srqsPerRound);
    report_.heading = "ztsock bench: " + resource_ +
                      (instrument_ ? " (embedded scripted instrument)" : "") +
                      (options_.quick ? ", quick" : "") + "\n" + plan;
    const auto count = [](auto n) { return static_cast<double>(n); };
    report_.facts.insert(
        report_.facts.end(),
        {{"rounds", count(rounds)},
         {"queries", count(rounds * plan_.queriesPerRound)},
         {"bulk_bytes", count(plan_.bulkBytes)},
         {"bulk_transfers", count(rounds)},
         {"service_requests", count(rounds * plan_.srqsPerRound)}});
    report_.rows = {
        {"query_p50_us", "query round trip p50 (us)", d.queries.percentile(50),
         p.queries.percentile(50)},
        {"query_p99_us", "query round trip p99 (us)", d.queries.percentile(99),
         p.queries.percentile(99)},
        {"queries_per_second", "queries per second", d.queries.perSecond(),
         p.queries.perSecond()},
        {"bulk_mib_per_s", "bulk read, no term byte (MiB/s)",
         median(d.bulkRates), median(p.bulkRates)},
        {"bulk_term_mib_per_s", "bulk read, term byte \\n (MiB/s)",
         median(d.bulkTermRates), median(p.bulkTermRates)},
        {"srq_p50_us", "SRQ latency p50 (us)", d.srqs.percentile(50),
         p.srqs.percentile(50)},
        {"srq_p99_us", "SRQ latency p99 (us)", d.srqs.percentile(99),
         p.srqs.percentile(99)},
    };
  }

  // The idle sessions' part of the JSON's top level, zeros when they were
  // skipped.
  void addIdleFacts(const IdleResult &idle) {
    report_.facts.insert(
        report_.facts.end(),
        {{"idle_sessions", static_cast<double>(idle.sessions)},
         {"idle_control_sessions", static_cast<double>(idle.withControl)},
         {"idle_seconds", idle.windowSeconds}});
  }

  bool idleSessions(std::string *error) {
    IdleResult idle;
    const bool ok = measureIdle(&idle, error);
    addIdleFacts(idle);
    return ok;
  }

  bool measureIdle(IdleResult *idle, std::string *error) {
    IdlePlan plan = idlePlan_;
    if (options_.idleSessions >= 0) plan.sessions = options_.idleSessions;
    if (plan.sessions == 0) {
      report_.notes.push_back("idle sessions: skipped (--idle-sessions 0)");
      return true;
    }
    if (!instrument_) {
      // Only an instrument in this process, with a service thread known to
      // sleep, tells what the driver's own share of the processor is.
      report_.notes.push_back(
          "idle sessions: skipped with a RESOURCE, they need the embedded "
          "instrument");
      return true;
    }
    // The comparison's connections go first: the plain listener's thread
    // wakes every 50 ms, and the process's processor time is all that is
    // measured.
    plainSrq_.reset();
    plain_.reset();
    session_.close();
    instrument_->stop();

    const bool ok = measureIdleSessions(*driver_, plan, idle, error);
    report_.notes.insert(report_.notes.end(), idle->notes.begin(),
                         idle->notes.end());
    if (!ok || idle->sessions == 0) return ok;
    char text[300];
    std::snprintf(text, sizeof text,
                  "%d idle device sessions (%d with a control connection) on "
                  "an instrument of their own, %.1f s without traffic;\n"
                  "processor time of the whole process, the instrument's "
                  "thread included (it waits in poll without a timeout)",
                  idle->sessions, idle->withControl, idle->windowSeconds);
    report_.figuresHeading = text;
    report_.figures = {
        {"idle_cpu_percent", "idle CPU (% of one core)", idle->cpuPercent},
        {"idle_wakeups_per_second", "idle wake-ups per second",
         idle->wakeupsPerSecond},
        {"idle_close_ms", "close all idle sessions (ms)",
         idle->closeSeconds * 1000},
    };
    return true;
  }

  const BenchOptions &options_;
  const Plan plan_;
  const IdlePlan idlePlan_;
  std::string resource_;  // as the table and messages name it
  BenchReport report_;
  Totals driverTotals_;
  Totals plainTotals_;
  std::vector<char> driverArea_;
  std::vector<char> plainArea_;
  // Declared so that they go in this order: the plain side, the session,
  // the module (its threads end), the instrument, and the SRQ handler's
  // target last.
  SrqCounter srq_;
  std::unique_ptr<sim::Instrument> instrument_;
  std::unique_ptr<Driver> driver_;
  DriverSession session_;
  std::optional<PlainPeer> plain_;
  std::optional<PlainSrqListener> plainSrq_;
};

}  // namespace

Subcommand addBenchCommand(CLI::App &parent) {
  auto options = std::make_shared<BenchOptions>();
  CLI::App *app = parent.add_subcommand(
      "bench",
      "compare the driver with a plain blocking client: query latency, bulk "
      "throughput, service-request latency (default: on the embedded "
      "scripted instrument)");
  app->add_option("resource", options->resource,
                  "an instrument that speaks the scripted instrument's "
                  "commands (host:port or TCPIP[board]::host::port::SOCKET)")
      ->check(CLI::Validator(
          [](std::string &text) {
            std::string error;
            return parseResourceAddress(text, &error) ? std::string() : error;
          },
          "RESOURCE"));
  app->add_flag("--quick", options->quick,
                "a short run (about a second) for tests and smoke checks");
  app->add_flag("--json", options->json, "print the results as JSON");
  app->add_option("--idle-sessions", options->idleSessions,
                  "device sessions kept open and silent while the process's "
                  "processor time is measured, half of them with a control "
                  "connection (embedded instrument only; default 1000, 200 "
                  "with --quick; 0 skips)")
      ->check(CLI::Range(0, 100000));
  app->add_option("--sessions", options->sessions,
                  "instead: open this many device sessions at once, each on "
                  "its own secondary address, beside a plain client doing "
                  "the same, and show what a session costs beside it")
      ->check(CLI::Range(1, 100000));
  app->add_option("--control-share", options->controlShare,
                  "with --sessions: the share of sessions with a control "
                  "connection (default 0.5)")
      ->check(CLI::Range(0.0, 1.0));
  addControlQueryOption(*app, options->talk);
  addModuleOptions(*app, options->module);
  return {app, [options] {
            if (options->sessions > 0) {
              return runSessionsBench({options->module, options->sessions,
                                       options->controlShare, options->json,
                                       options->quick});
            }
            return Bench(*options).run();
          }};
}

}  // namespace zt::tool
