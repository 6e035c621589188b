// Shared by the benchmark programs: running Google Benchmark with defaults
// that a plain run can override, keeping every measured run for the summary,
// and printing the summary lines that scripts/run-bench gathers into a table.
//
// A summary line (bench_figures.h) is one figure beside the floor it is compared with, both
// measured in the same run of the same program:
//
//   QB_SUMMARY <tab> section <tab> figure <tab> value <tab> floor <tab>
//              floor value <tab> ratio <tab> target <tab> verdict
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_figures.h"

namespace qbbench {

// One measured run (a repetition), as the reporter saw it.
struct run_result {
  std::string name;        // the full benchmark name, e.g. "input_read/threads:8"
  double real_ns;          // real (or manual) time per iteration, nanoseconds
  double items_per_second; // 0 when the benchmark counts no items
  std::int64_t iterations;
};

// Runs the registered benchmarks. `defaults` come before the command line's
// own flags, so the command line wins. Returns false when a run failed.
bool run(int argc, char **argv, const std::vector<std::string> &defaults);

// Every repetition of the benchmark named `name` (exact match).
std::vector<run_result> runs_of(const std::string &name);

// Median over the repetitions of `name`: time per iteration (ns), or rate.
double median_ns(const std::string &name);
double median_rate(const std::string &name);

// A file name in TMPDIR (or /tmp) unique to this process.
std::string temp_path(const char *tag);

// Nanoseconds on the monotonic clock.
std::int64_t now_ns();

// Stops the run with a message on stderr; for set-up failures, where no
// figure could be trusted.
[[noreturn]] void fail(const char *what, long value);

} // namespace qbbench
