#pragma once

#include <algorithm>
#include <vector>

// On a shared machine the least disturbed of several repetitions is the fairest figure; run with
// --benchmark_repetitions=N and compare the "_min" rows.
inline double minimum(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}
