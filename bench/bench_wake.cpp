// Wake-up latency: from quillbeam_sim_raise_status to the return of
// WAIT_EVENT in the waiting thread, beside the floor of two thread-to-thread
// wake-ups on plain condition variables in this program: the raising thread
// wakes a first thread (the board's notification thread is that hop), which
// wakes a second (the waiter). Both run one event at a time, in interleaved
// repetitions of 1000 events; the summary takes the median, 99th percentile
// and maximum over every event of all repetitions.
#include <condition_variable>
#include <mutex>

#include "bench_waiter.h"

namespace {

using qbbench::now_ns;

std::vector<double> library_samples;
std::vector<double> floor_samples;
qbbench::stamped_waiter waiter;

// Two threads in a chain: the first sleeps until the raiser sets go1 and
// then wakes the second, which stamps the time.
struct two_hops {
  std::mutex m1, m2;
  std::condition_variable cv1, cv2;
  bool go1 = false, go2 = false, asleep1 = false, asleep2 = false, stop = false;
  std::atomic<std::int64_t> done_at{0};
  std::atomic<std::uint32_t> done_seq{0};
  std::thread first, second;

  void start() {
    first = std::thread([this] {
      for (;;) {
        std::unique_lock<std::mutex> hold(m1);
        asleep1 = true;
        cv1.wait(hold, [this] { return go1 || stop; });
        asleep1 = false;
        go1 = false;
        if (stop) return;
        hold.unlock();
        {
          std::lock_guard<std::mutex> hold2(m2);
          go2 = true;
        }
        cv2.notify_one();
      }
    });
    second = std::thread([this] {
      for (;;) {
        std::unique_lock<std::mutex> hold(m2);
        asleep2 = true;
        cv2.wait(hold, [this] { return go2 || stop; });
        asleep2 = false;
        go2 = false;
        if (stop) return;
        hold.unlock();
        done_at.store(now_ns(), std::memory_order_relaxed);
        done_seq.fetch_add(1, std::memory_order_release);
      }
    });
  }

  bool both_asleep() {
    std::scoped_lock hold(m1, m2);
    return asleep1 && asleep2;
  }

  double one_event() {
    const std::uint32_t seq = done_seq.load(std::memory_order_acquire);
    qbbench::await([this] { return both_asleep(); }, "the floor's threads never slept");
    qbbench::spin_until(now_ns() + qbbench::SETTLE_NS);
    const std::int64_t t0 = now_ns();
    {
      std::lock_guard<std::mutex> hold(m1);
      go1 = true;
    }
    cv1.notify_one();
    const std::int64_t limit = t0 + qbbench::HANG_NS;
    while (done_seq.load(std::memory_order_acquire) == seq)
      if (now_ns() > limit) qbbench::fail("the floor's chain never ended", 0);
    return static_cast<double>(done_at.load(std::memory_order_relaxed) - t0);
  }

  void finish() {
    {
      std::scoped_lock hold(m1, m2);
      stop = true;
    }
    cv1.notify_all();
    cv2.notify_all();
    first.join();
    second.join();
  }
} hops;

void wake_library(benchmark::State &state) {
  for (auto _ : state) {
    const double ns = waiter.one_event();
    state.SetIterationTime(ns / 1e9);
    library_samples.push_back(ns);
  }
  if (waiter.failures.load() != 0) state.SkipWithError("a wait did not end as occurred");
}

void wake_floor_two_hops(benchmark::State &state) {
  for (auto _ : state) {
    const double ns = hops.one_event();
    state.SetIterationTime(ns / 1e9);
    floor_samples.push_back(ns);
  }
}

BENCHMARK(wake_library)->UseManualTime()->Iterations(1000);
BENCHMARK(wake_floor_two_hops)->UseManualTime()->Iterations(1000);

void report() {
  using qbbench::format_ns;
  using qbbench::format_ratio;
  const std::string events = " (" + std::to_string(library_samples.size()) + " events)";
  const std::string floor_events = " (" + std::to_string(floor_samples.size()) + ")";
  const double med = qbbench::median(library_samples);
  const double p99 = qbbench::quantile(library_samples, 0.99);
  const double max = qbbench::maximum(library_samples);
  const double floor_med = qbbench::median(floor_samples);
  const double floor_p99 = qbbench::quantile(floor_samples, 0.99);
  const double floor_max = qbbench::maximum(floor_samples);
  const char *section = "2 wake-up";
  qbbench::summary({section, "raise to WAIT_EVENT return, median" + events, format_ns(med),
                    "two condvar hops, median" + floor_events, format_ns(floor_med),
                    format_ratio(med / floor_med), "<= 1.1x",
                    qbbench::verdict(med <= 1.1 * floor_med)});
  qbbench::summary({section, "raise to WAIT_EVENT return, p99", format_ns(p99),
                    "two condvar hops, p99", format_ns(floor_p99), format_ratio(p99 / floor_p99),
                    "<= 1.5x", qbbench::verdict(p99 <= 1.5 * floor_p99)});
  qbbench::summary({section, "raise to WAIT_EVENT return, max", format_ns(max),
                    "two condvar hops, max", format_ns(floor_max), format_ratio(max / floor_max),
                    "", ""});
}

} // namespace

int main(int argc, char **argv) {
  const std::string log = qbbench::temp_path("wake");
  qbbench::open_board_for_waits(log, 0x1);
  waiter.start(0x1);
  hops.start();

  const bool ok = qbbench::run(
      argc, argv, {"--benchmark_repetitions=12", "--benchmark_enable_random_interleaving=true"});
  if (ok) report();

  hops.finish();
  waiter.finish();
  quillbeam_dil_close(qbbench::BOARD);
  std::remove(log.c_str());
  return ok ? 0 : 1;
}
