// Load: quillbeam_dil_init with 1, 8, 16 and 32 simulated boards, the log file
// on. Every iteration is a fresh load: dlopen, configure the bus, init (the
// timed part), dlclose, which runs the unload. The floor of one board is
// init on a bus without any device: the log start, the banners, the version
// check and the enumeration, everything but the board (it ends refused, with
// the unload of the failed load inside the timed call, so this floor errs
// high). The floor of 8, 16 and 32 boards is one board; the cost per board is
// the growth from 1 to N.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_so.h"
#include "bench_support.h"

namespace {

std::string log_path;

void init(benchmark::State &state) {
  const int boards = static_cast<int>(state.range(0));
  const std::string list = qbbench::sim_bus_of(boards);
  // A bus without a board is refused ("No devices loaded.") after the same
  // log start, banner, version check and enumeration, and the unload of
  // the failed load.
  const int expected = boards == 0 ? -QUILLBEAM_ENODEV : 0;
  int result = expected;
  for (auto _ : state) {
    qbbench::dil_so so;
    if (!so.load()) {
      state.SkipWithError("cannot load the library");
      break;
    }
    result = so.sim_configure(list.c_str());
    // The access record off, as everywhere in these figures.
    for (int dev = 0; dev < boards && result == 0; ++dev)
      result = so.sim_record(dev, 0);
    if (result == 0) {
      const std::int64_t t0 = qbbench::now_ns();
      result = so.init();
      const std::int64_t t1 = qbbench::now_ns();
      state.SetIterationTime(static_cast<double>(t1 - t0) / 1e9);
    }
    so.unload();
    std::remove(log_path.c_str());
    if (result != expected) break;
  }
  if (result != expected) state.SkipWithError("configure or init gave another result");
}

BENCHMARK(init)->ArgName("boards")->Arg(0)->Arg(1)->Arg(8)->Arg(16)->Arg(32)->UseManualTime();

void report() {
  using qbbench::format_ns;
  using qbbench::format_ratio;
  const double empty = qbbench::median_ns("init/boards:0/manual_time");
  const double one = qbbench::median_ns("init/boards:1/manual_time");
  const char *section = "5 load";
  qbbench::summary({section, "init, 1 board, log file on", format_ns(one),
                    "init, no device (refused)", format_ns(empty), format_ratio(one / empty), "",
                    ""});
  for (int boards : {8, 16, 32}) {
    const double t = qbbench::median_ns("init/boards:" + std::to_string(boards) + "/manual_time");
    qbbench::summary({section,
                      "init, " + std::to_string(boards) + " boards, log file on (" +
                          format_ns((t - one) / (boards - 1)) + " per added board)",
                      format_ns(t), "init, 1 board", format_ns(one), format_ratio(t / one), "",
                      ""});
  }
}

} // namespace

int main(int argc, char **argv) {
  log_path = qbbench::temp_path("load");
  std::remove(log_path.c_str());
  setenv("QUILLBEAM_DIL_LOG_FILE", log_path.c_str(), 1);
  const bool ok =
      qbbench::run(argc, argv,
                   {"--benchmark_repetitions=7", "--benchmark_enable_random_interleaving=true",
                    "--benchmark_min_time=0.2"});
  if (ok) report();
  std::remove(log_path.c_str());
  return ok ? 0 : 1;
}
