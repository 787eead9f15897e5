// Small figures the benchmarks report.
#pragma once

#include <algorithm>
#include <vector>

namespace qv::bench {

// The middle of the values (the upper one of an even count); -1 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace qv::bench
