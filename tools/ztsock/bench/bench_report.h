// BenchReport: the rows `ztsock bench` prints, driver against plain with
// their ratio and the goal each ratio is held to, and the figures of the
// driver alone with their own limits, as a table or as JSON.
#ifndef ZTSOCK_TOOLS_ZTSOCK_BENCH_BENCH_REPORT_H
#define ZTSOCK_TOOLS_ZTSOCK_BENCH_BENCH_REPORT_H

#include <optional>
#include <string>
#include <vector>

namespace zt::tool {

struct Goal {
  enum class Kind { kAtMost, kAtLeast };
  Kind kind;
  double ratio;  // driver / plain
  bool metBy(double r) const {
    return kind == Kind::kAtMost ? r <= ratio : r >= ratio;
  }
};

struct BenchRow {
  std::string key;    // for JSON: "query_p50_us"
  std::string label;  // for the table: "query round trip p50 (us)"
  double driver = 0;
  double plain = 0;
  std::optional<Goal> goal;
  double ratio() const { return plain > 0 ? driver / plain : 0; }
};

// A figure that has no plain counterpart (the idle sessions' processor
// time), held to an absolute limit instead of a ratio.
struct BenchFigure {
  std::string key;    // for JSON: "idle_cpu_percent"
  std::string label;  // for the table: "idle CPU (% of one core)"
  double value = 0;
  std::optional<double> below;  // the goal: value < below; none: for reading
  std::string unit;             // shown after the limit: "%"
  bool met() const { return !below || value < *below; }
};

// A plain value, filled by the bench and printed once.
struct BenchReport {
  std::string resource;  // "127.0.0.1:40000"
  bool embedded = true;  // the instrument ran in this process
  bool quick = false;
  std::string plan;  // what was run, in words, for the table's heading
  // The same in numbers, for JSON.
  int rounds = 0;
  int queries = 0;
  unsigned long long bulkBytes = 0;
  int bulkTransfers = 0;
  int serviceRequests = 0;
  double seconds = 0;  // the whole bench, wall time
  std::vector<BenchRow> rows;
  // The idle sessions: how many were open, how many of those had a control
  // connection, and the wall time of the window without traffic; all 0
  // when the measurement was skipped.
  int idleSessions = 0;
  int idleControlSessions = 0;
  double idleSeconds = 0;
  std::string figuresPlan;  // what the figures were measured on, in words
  std::vector<BenchFigure> figures;
  // What was skipped or cut down, and why: one sentence each.
  std::vector<std::string> notes;

  bool goalsMet() const;
  std::string table() const;
  std::string json() const;
};

}  // namespace zt::tool

#endif
