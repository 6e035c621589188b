// The figures of a benchmark run, kept apart from Google Benchmark so that
// the Windows program (which has no Google Benchmark) computes and prints
// them the same way: medians and quantiles of samples, the units of the
// summary table, and the summary lines that scripts/run-bench gathers.
#pragma once

#include <string>
#include <vector>

namespace qbbench {

double median(std::vector<double> values);
// The q-quantile (0..1) by the nearest-rank method; values need not be sorted.
double quantile(std::vector<double> values, double q);
double maximum(const std::vector<double> &values);
// The least-squares slope of y over x (same length, at least two distinct x).
double slope(const std::vector<double> &x, const std::vector<double> &y);

// "812 ns", "31.4 us", "2.10 ms"; "1.23 M/s".
std::string format_ns(double ns);
std::string format_rate(double per_second);
std::string format_ratio(double ratio);

// The simulated bus of `boards` QUILLBEAM boards, as QUILLBEAM_PLX's list
// ("quillbeam,quillbeam,...") and quillbeam_sim_configure take it.
std::string sim_bus_of(int boards);

struct summary_line {
  std::string section;
  std::string figure;
  std::string value;
  std::string floor;
  std::string floor_value;
  std::string ratio;
  std::string target;  // empty: no target for this figure
  std::string verdict; // "met", "missed", "report only" (no target) or empty
};
void summary(const summary_line &line);
// A verdict from a comparison that holds when the target is met.
inline std::string verdict(bool met) {
  return met ? "met" : "missed";
}

} // namespace qbbench
