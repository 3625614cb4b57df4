// BenchReport: the rows `ztsock bench` prints, driver against plain with
// their ratio and the goal each ratio is held to, as a table or as JSON.
#ifndef ZTSOCK_TOOLS_ZTSOCK_BENCH_REPORT_H
#define ZTSOCK_TOOLS_ZTSOCK_BENCH_REPORT_H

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

  bool goalsMet() const;
  std::string table() const;
  std::string json() const;
};

}  // namespace zt::tool

#endif
