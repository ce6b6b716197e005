// Figures of repeated benchmark runs on a shared machine: the median of the per-run (or per-pair) values,
// with the least and the largest beside it.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace qxbench {

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "median [min, max]" with the given format for each.
inline std::string Spread(const std::vector<double>& v, const char* fmt = "%.3f") {
  if (v.empty()) return "-";
  char a[32], b[32], c[32];
  std::snprintf(a, sizeof a, fmt, Median(v));
  std::snprintf(b, sizeof b, fmt, *std::min_element(v.begin(), v.end()));
  std::snprintf(c, sizeof c, fmt, *std::max_element(v.begin(), v.end()));
  return std::string(a) + " [" + b + ", " + c + "]";
}

}  // namespace qxbench
