// The cost of one resume with 1, 10, 100 and 1000 pending waits on a board,
// through the library as an application meets it: N - 1 waiter threads
// pending on board status bit 1, which nothing raises, and one waiter on bit
// 0, whose raise is timed from quillbeam_sim_raise_status to the return of
// its WAIT_EVENT. Each interrupt walks the board's wait list twice (the
// board's service resumes bit 0, then the notification thread resumes the
// local-interrupt waits), so the growth with N is what the pending waits
// cost one interrupt. The floor is the same event with 1 pending wait; the
// cost per pending wait is the least-squares slope of the median latency
// over N.
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "bench_waiter.h"

namespace {

using qbbench::now_ns;

constexpr std::uint32_t MEASURED_BIT = 0x1;
constexpr std::uint32_t IDLE_BIT = 0x2;
constexpr int COUNTS[] = {1, 10, 100, 1000};

qbbench::stamped_waiter waiter;
std::vector<double> samples[std::size(COUNTS)];

// Threads that keep a wait pending on a bit nothing raises. Thread i waits
// while i is below the wanted count and parks otherwise; a cancel of the
// idle bit sends every one of them back to look.
struct idle_pool {
  std::mutex lock;
  std::condition_variable changed;
  int wanted = 0;
  int parked = 0;
  bool stop = false;
  std::atomic<int> left{0};
  std::vector<std::thread> threads;

  void body(int index) {
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(lock);
        if (index >= wanted && !stop) {
          ++parked;
          changed.wait(hold, [&] { return index < wanted || stop; });
          --parked;
        }
        if (stop) break;
      }
      wait_rec w{};
      w.board_events = IDLE_BIT;
      const int r = quillbeam_dil_ioctl(qbbench::BOARD, QUILLBEAM_IOCTL_WAIT_EVENT, &w);
      if (r != 0) qbbench::fail("idle WAIT_EVENT", r);
    }
    left.fetch_add(1);
  }

  int parked_now() {
    std::lock_guard<std::mutex> hold(lock);
    return parked;
  }

  // Exactly n idle waits pending, every other pool thread parked.
  void resize(int n) {
    const int before = static_cast<int>(threads.size());
    {
      std::lock_guard<std::mutex> hold(lock);
      wanted = n;
    }
    changed.notify_all();
    for (int i = before; i < n; ++i)
      threads.emplace_back([this, i] { body(i); });
    const int spare = static_cast<int>(threads.size()) - n;
    qbbench::await(
        [&] {
          if (parked_now() == spare && qbbench::pending_board(IDLE_BIT) == static_cast<unsigned>(n))
            return true;
          // Send the waits beyond n back to park.
          if (qbbench::pending_board(IDLE_BIT) > static_cast<unsigned>(n))
            qbbench::cancel_board(IDLE_BIT);
          return false;
        },
        "the idle waits did not settle");
  }

  void finish() {
    {
      std::lock_guard<std::mutex> hold(lock);
      stop = true;
    }
    changed.notify_all();
    // A thread that has seen stop leaves; one still waiting is cancelled.
    qbbench::await(
        [&] {
          qbbench::cancel_board(IDLE_BIT);
          return left.load() == static_cast<int>(threads.size());
        },
        "an idle waiter did not leave");
    for (std::thread &t : threads)
      t.join();
  }
} pool;

void resume(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::size_t slot = 0;
  while (COUNTS[slot] != n)
    ++slot;
  pool.resize(n - 1);
  for (auto _ : state) {
    const double ns = waiter.one_event();
    state.SetIterationTime(ns / 1e9);
    samples[slot].push_back(ns);
  }
  if (waiter.failures.load() != 0) state.SkipWithError("a wait did not end as occurred");
}

BENCHMARK(resume)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(250);

void report() {
  using qbbench::format_ns;
  using qbbench::format_ratio;
  double medians[std::size(COUNTS)];
  std::vector<double> counts, times;
  for (std::size_t i = 0; i < std::size(COUNTS); ++i) {
    medians[i] = qbbench::median(samples[i]);
    counts.push_back(COUNTS[i]);
    times.push_back(medians[i]);
  }
  // Least-squares slope of the median over N.
  const double slope = qbbench::slope(counts, times);
  const char *section = "4 waits";
  for (std::size_t i = 0; i < std::size(COUNTS); ++i) {
    const double extra = COUNTS[i] > 1 ? (medians[i] - medians[0]) / (COUNTS[i] - 1) : 0;
    std::string figure = "resume with " + std::to_string(COUNTS[i]) + " pending, median";
    if (COUNTS[i] > 1) figure += " (" + format_ns(extra) + " per extra wait)";
    // The target is the cost per wait where the list is longest.
    const bool longest = i + 1 == std::size(COUNTS);
    qbbench::summary({section, figure, format_ns(medians[i]), "1 pending", format_ns(medians[0]),
                      format_ratio(medians[i] / medians[0]), longest ? "<= 20 ns per wait" : "",
                      longest ? qbbench::verdict(extra <= 20) : ""});
  }
  // Derived from the lines above, so it has no ratio of its own.
  qbbench::summary({section, "cost per pending wait (slope over N)", format_ns(slope), "1 pending",
                    format_ns(medians[0]), "-", "", ""});
}

} // namespace

int main(int argc, char **argv) {
  const std::string log = qbbench::temp_path("waits");
  qbbench::open_board_for_waits(log, MEASURED_BIT);
  waiter.start(MEASURED_BIT);

  const bool ok = qbbench::run(
      argc, argv, {"--benchmark_repetitions=8", "--benchmark_enable_random_interleaving=true"});
  if (ok) report();

  pool.finish();
  waiter.finish();
  quillbeam_dil_close(qbbench::BOARD);
  std::remove(log.c_str());
  return ok ? 0 : 1;
}
