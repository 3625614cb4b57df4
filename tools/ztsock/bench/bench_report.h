// BenchReport: what `ztsock bench` prints, in either of its runs: what was
// run, the rows of driver beside plain client with their ratio, figures of
// the driver alone and notes, as a table or as JSON. It shows what was
// measured and judges nothing; bench/bench_goals.py holds the project's
// goals and judges a report's JSON against them.
#ifndef ZTSOCK_TOOLS_ZTSOCK_BENCH_BENCH_REPORT_H
#define ZTSOCK_TOOLS_ZTSOCK_BENCH_BENCH_REPORT_H

#include <string>
#include <variant>
#include <vector>

namespace zt::tool {

struct BenchRow {
  std::string key;    // for JSON: "query_p50_us"
  std::string label;  // for the table: "query round trip p50 (us)"
  double driver = 0;
  double plain = 0;
  // driver / plain; 0 when the plain side measured nothing.
  double ratio() const { return plain > 0 ? driver / plain : 0; }
};

// A figure that has no plain counterpart (the idle sessions' processor
// time).
struct BenchFigure {
  std::string key;    // for JSON: "idle_cpu_percent"
  std::string label;  // for the table: "idle CPU (% of one core)"
  double value = 0;
};

// One thing about the run itself, at the top level of the JSON: a count, a
// switch or a text ("rounds": 10, "quick": true, "resource": "...").
struct BenchFact {
  std::string key;
  std::variant<double, bool, std::string> value;
};

// A plain value, filled by the bench and printed once.
struct BenchReport {
  // Which run this is, for JSON: "calls" (round trips, bulk reads, service
  // requests) or "sessions" (many sessions at once).
  std::string bench;
  std::string heading;  // the table's first lines: what was run, in words
  std::vector<BenchFact> facts;
  std::vector<BenchRow> rows;
  std::string figuresHeading;  // what the figures were measured on, in words
  std::vector<BenchFigure> figures;
  // What was skipped or cut down, and why: one sentence each.
  std::vector<std::string> notes;
  double seconds = 0;  // the whole bench, wall time

  std::string table() const;
  std::string json() const;
};

}  // namespace zt::tool

#endif
