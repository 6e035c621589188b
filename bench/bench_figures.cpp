/*
 * Reduces samples to single figures, turns them into text with units and prints them as
 * tab-separated summary lines. NaN stands for a figure without samples: median, quantile and
 * maximum return it for an empty vector, the formatters write it as "n/a", and summary drops a
 * line whose value or floor reads that way. The functions share no state.
 */
#include "bench_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qbbench {

double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  // The rank counts from 1: q = 0.5 over 5 values gives ceil(2.5) = 3, the element at index 2. q =
  // 0 gives rank 0, raised to 1 so that the index below cannot wrap.
  std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  if (rank < 1) rank = 1;
  return values[std::min(rank, values.size()) - 1];
}

double maximum(const std::vector<double> &values) {
  if (values.empty()) return NAN;
  return *std::max_element(values.begin(), values.end());
}

double slope(const std::vector<double> &x, const std::vector<double> &y) {
  const std::size_t n = std::min(x.size(), y.size());
  if (n < 2) return NAN;
  double mean_x = 0, mean_y = 0;
  for (std::size_t i = 0; i < n; ++i) {
    mean_x += x[i];
    mean_y += y[i];
  }
  mean_x /= static_cast<double>(n);
  mean_y /= static_cast<double>(n);
  double sxy = 0, sxx = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sxy += (x[i] - mean_x) * (y[i] - mean_y);
    sxx += (x[i] - mean_x) * (x[i] - mean_x);
  }
  return sxy / sxx;
}

// The magnitude picks the unit, so a negative paired difference scales like a positive one: -31400
// becomes "-31.4 us".
std::string format_ns(double ns) {
  char text[32];
  if (std::isnan(ns))
    std::snprintf(text, sizeof text, "n/a");
  else if (std::fabs(ns) < 10)
    std::snprintf(text, sizeof text, "%.2f ns", ns);
  else if (std::fabs(ns) < 1e4)
    std::snprintf(text, sizeof text, "%.0f ns", ns);
  else if (std::fabs(ns) < 1e7)
    std::snprintf(text, sizeof text, "%.1f us", ns / 1e3);
  else
    std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
  return text;
}

std::string sim_bus_of(int boards) {
  std::string list;
  for (int i = 0; i < boards; ++i)
    list += i ? ",quillbeam" : "quillbeam";
  return list;
}

std::string format_rate(double per_second) {
  char text[32];
  if (std::isnan(per_second))
    std::snprintf(text, sizeof text, "n/a");
  else if (per_second >= 1e6)
    std::snprintf(text, sizeof text, "%.2f M/s", per_second / 1e6);
  else
    std::snprintf(text, sizeof text, "%.0f k/s", per_second / 1e3);
  return text;
}

std::string format_ratio(double ratio) {
  char text[32];
  // A zero floor makes the ratio infinite or NaN; the summary line still appears, since only the
  // value and its floor decide that.
  if (std::isnan(ratio) || std::isinf(ratio))
    std::snprintf(text, sizeof text, "n/a");
  else
    std::snprintf(text, sizeof text, "%.2fx", ratio);
  return text;
}

void summary(const summary_line &l) {
  // A figure that this run did not measure (a filtered run) has no line.
  if (l.value == "n/a" || l.floor_value == "n/a") return;
  // An empty target or verdict prints as "-", so these columns are never blank between tabs.
  std::printf("QB_SUMMARY\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", l.section.c_str(), l.figure.c_str(),
              l.value.c_str(), l.floor.c_str(), l.floor_value.c_str(), l.ratio.c_str(),
              l.target.empty() ? "-" : l.target.c_str(),
              l.verdict.empty() ? "-" : l.verdict.c_str());
  std::fflush(stdout);
}

} // namespace qbbench
