// LatencySamples: the round-trip or notice latencies of one kind of bench
// measurement, with the figures the table shows; and the median the benches
// take of other series.
#ifndef ZTSOCK_TOOLS_ZTSOCK_BENCH_LATENCY_SAMPLES_H
#define ZTSOCK_TOOLS_ZTSOCK_BENCH_LATENCY_SAMPLES_H

#include <chrono>
#include <vector>

namespace zt::tool {

// A plain value, filled by one thread.
struct LatencySamples {
  std::vector<double> micros;  // one per operation
  double seconds = 0;          // wall time of the loops that took them

  void add(std::chrono::steady_clock::duration d) {
    micros.push_back(std::chrono::duration<double, std::micro>(d).count());
  }
  // The p-th percentile (0..100, nearest rank); 0 without samples.
  double percentile(double p) const;
  // Operations per second over the loops' wall time.
  double perSecond() const;
};

// The median (the mean of the middle two for an even count); 0 when empty.
double median(std::vector<double> values);

}  // namespace zt::tool

#endif
