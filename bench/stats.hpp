#pragma once
// Order statistics the benchmarks print.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace kv3::bench {

// The value below which the share `p` (0..1) of the samples lie; 0 when there are none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

inline double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

}  // namespace kv3::bench
