// Scaling: INPUT_READ commands per second with 1, 2, 4, 8 and 16 threads,
// each on a board of its own (16 simulated boards, all open), and with 2, 4,
// 8 and 16 threads on one board. The floor is the one-thread rate of the
// same run: commands on different boards share no lock, so n threads should
// come close to n times it while the machine has the cores; on one board
// they queue on its semaphore, which one thread holds at a time, so the
// rate is one thread's less what handing the lock from core to core costs,
// and it must not collapse as threads are added.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "quillbeam/sim.h"

namespace {

constexpr int BOARDS = 16;

void input_read_own_board(benchmark::State &state) {
  const int handle = QUILLBEAM_BOARD_HANDLE(state.thread_index());
  std::int32_t value = 0;
  int result = 0;
  for (auto _ : state) {
    result = quillbeam_dil_ioctl(handle, QUILLBEAM_IOCTL_INPUT_READ, &value);
    benchmark::DoNotOptimize(result);
  }
  if (result != 0) state.SkipWithError("INPUT_READ failed");
  state.SetItemsProcessed(state.iterations());
}

void input_read_one_board(benchmark::State &state) {
  const int handle = QUILLBEAM_BOARD_HANDLE(0);
  std::int32_t value = 0;
  int result = 0;
  for (auto _ : state) {
    result = quillbeam_dil_ioctl(handle, QUILLBEAM_IOCTL_INPUT_READ, &value);
    benchmark::DoNotOptimize(result);
  }
  if (result != 0) state.SkipWithError("INPUT_READ failed");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(input_read_own_board)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->Threads(16);
BENCHMARK(input_read_one_board)->UseRealTime()->Threads(2)->Threads(4)->Threads(8)->Threads(16);

void report() {
  using qbbench::format_rate;
  using qbbench::format_ratio;
  const double one = qbbench::median_rate("input_read_own_board/real_time/threads:1");
  const char *section = "3 scaling";
  for (int threads : {1, 2, 4, 8, 16}) {
    const double rate =
        qbbench::median_rate("input_read_own_board/real_time/threads:" + std::to_string(threads));
    const bool eight = threads == 8;
    const std::string figure =
        threads == 1 ? "1 thread, own board" : std::to_string(threads) + " threads, own boards";
    qbbench::summary({section, figure, format_rate(rate), "1 thread", format_rate(one),
                      format_ratio(rate / one), eight ? ">= 7x" : "",
                      eight ? qbbench::verdict(rate >= 7 * one) : ""});
  }
  for (int threads : {2, 4, 8, 16}) {
    const double shared =
        qbbench::median_rate("input_read_one_board/real_time/threads:" + std::to_string(threads));
    const bool eight = threads == 8;
    qbbench::summary({section, std::to_string(threads) + " threads, one board", format_rate(shared),
                      "1 thread", format_rate(one), format_ratio(shared / one),
                      eight ? ">= 0.5x" : "", eight ? qbbench::verdict(shared >= 0.5 * one) : ""});
  }
}

} // namespace

int main(int argc, char **argv) {
  const std::string log = qbbench::temp_path("scaling");
  std::remove(log.c_str());
  setenv("QUILLBEAM_DIL_LOG_FILE", log.c_str(), 1);
  int r = quillbeam_sim_configure(qbbench::sim_bus_of(BOARDS).c_str());
  if (r != 0) qbbench::fail("sim configure", r);
  if ((r = quillbeam_dil_init()) != 0) qbbench::fail("init", r);
  for (int i = 0; i < BOARDS; ++i) {
    int token = 0;
    if ((r = quillbeam_dil_open(i, 0, &token)) != QUILLBEAM_BOARD_HANDLE(i))
      qbbench::fail("open", r);
    quillbeam_sim_record(i, 0);
  }

  const bool ok = qbbench::run(
      argc, argv, {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
  if (ok) report();

  for (int i = 0; i < BOARDS; ++i)
    quillbeam_dil_close(QUILLBEAM_BOARD_HANDLE(i));
  std::remove(log.c_str());
  return ok ? 0 : 1;
}
