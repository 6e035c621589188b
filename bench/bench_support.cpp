/*
 * Runs the registered benchmarks and keeps their results so that a report can look them up by name
 * afterwards. The reporter fills a list private to this file during run; runs_of filters it, and
 * median_ns and median_rate reduce the matches to one figure. They must therefore be called after
 * run, and a name without matches yields NaN.
 */
#include "bench_support.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qbbench {

namespace {

std::vector<run_result> all_runs;
bool any_failed = false;

// The console output as usual, and every repetition kept for the summary.
class keeping_reporter : public benchmark::ConsoleReporter {
public:
  // Colours only on a terminal: the summary lines must start clean in a file.
  keeping_reporter() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      // A failed repetition leaves no sample but makes run return false; the console still shows
      // it.
      if (r.error_occurred) {
        any_failed = true;
        continue;
      }
      // Aggregate rows such as mean and median are skipped, or they would count as extra samples.
      if (r.run_type != Run::RT_Iteration) continue;
      run_result out;
      out.name = r.run_name.str();
      out.iterations = static_cast<std::int64_t>(r.iterations);
      // The accumulated time is in seconds over all iterations: 0.002 s over 1000 iterations gives
      // 2000 ns.
      out.real_ns = r.iterations > 0
                        ? r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations)
                        : 0.0;
      auto items = r.counters.find("items_per_second");
      // A benchmark that sets no item count gets rate 0, not NaN.
      out.items_per_second = items == r.counters.end() ? 0.0 : static_cast<double>(items->second);
      all_runs.push_back(out);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

} // namespace

bool run(int argc, char **argv, const std::vector<std::string> &defaults) {
  std::vector<std::string> storage;
  storage.emplace_back(argc > 0 ? argv[0] : "bench");
  for (const std::string &d : defaults)
    storage.push_back(d);
  // The caller's arguments follow the defaults, so a flag given on the command line overrides the
  // same default flag.
  for (int i = 1; i < argc; ++i)
    storage.emplace_back(argv[i]);
  std::vector<char *> args;
  for (std::string &s : storage)
    args.push_back(s.data());
  // The pointers refer into storage, which must not change from here on. The closing null is left
  // out of count.
  args.push_back(nullptr);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return false;
  keeping_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return !any_failed;
}

std::vector<run_result> runs_of(const std::string &name) {
  std::vector<run_result> out;
  for (const run_result &r : all_runs)
    if (r.name == name) out.push_back(r);
  return out;
}

double median_ns(const std::string &name) {
  std::vector<double> v;
  for (const run_result &r : runs_of(name))
    v.push_back(r.real_ns);
  return median(v);
}

double median_rate(const std::string &name) {
  std::vector<double> v;
  for (const run_result &r : runs_of(name))
    v.push_back(r.items_per_second);
  return median(v);
}

std::string temp_path(const char *tag) {
  const char *dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/qb_bench_" + tag + "_" +
         std::to_string(getpid()) + ".log";
}

std::int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void fail(const char *what, long value) {
  std::fprintf(stderr, "bench: %s (%ld)\n", what, value);
  // _Exit runs no destructors or exit handlers and need not flush stdio, so summary lines already
  // printed are pushed out first.
  std::fflush(stdout);
  std::_Exit(2);
}

} // namespace qbbench
