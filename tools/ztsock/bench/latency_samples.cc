#include "tools/ztsock/bench/latency_samples.h"

#include <algorithm>
#include <cmath>

namespace zt::tool {

double LatencySamples::percentile(double p) const {
  if (micros.empty()) return 0;
  std::vector<double> sorted = micros;
  std::sort(sorted.begin(), sorted.end());
  const double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
  const std::size_t index =
      rank < 1 ? 0
               : std::min(sorted.size(), static_cast<std::size_t>(rank)) - 1;
  return sorted[index];
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double LatencySamples::perSecond() const {
  return seconds > 0 ? static_cast<double>(micros.size()) / seconds : 0;
}

}  // namespace zt::tool
